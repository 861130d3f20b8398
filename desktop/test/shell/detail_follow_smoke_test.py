#!/usr/bin/env python3
"""A detail screen's YAML edit in the real application, under Xvfb and WebKit. An unsaved edit
of config map alpha stays alpha's while the address moves to bravo and back (the address, the
screen's own Back, history Back and Forward, a row of the list), and its Save writes alpha alone, as kubectl reads
them back. Then kubectl changes and deletes an object: without an edit the text follows it, with
one the edit stays through the API server ending its watches, the newer object is offered as a
merge, and the deletion is a notice beside the kept edit.

Usage: detail_follow_smoke_test.py <zephranox executable> <zephranox-operator executable> [screenshot dir]
Runs in a network namespace of its own (desktop/test/private_network.sh).
"""
import base64
import json
import os
import subprocess
import sys
import traceback
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zxtest import FAILURES, check, wait_until  # noqa: E402
from home_smoke_test import (  # noqa: E402
    CTRL, DOWN, EDITOR_LINES, END, ENTER, HOME, AppRun, click, seed, smoke_main, text_of, type_into)

SHOTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
BUTTON = "return Array.from(document.querySelectorAll('button')).find(b => b.textContent.trim() === arguments[0]);"
BACKSPACE = "\ue003"
CELL = "return Array.from(document.querySelectorAll('td')).find(c => c.textContent.trim() === arguments[0]);"
TAB = "return Array.from(document.querySelectorAll('[role=tab]')).find(t => t.textContent.trim() === arguments[0]);"
HEADER_BUTTON = ("return Array.from(document.querySelectorAll('[data-detail] header button'))"
                 ".find(b => b.textContent.trim() === arguments[0]);")


def screenshot(driver, folder, name):
    driver.async_script("const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(d));")
    png = base64.b64decode(driver.get("/session/%s/screenshot" % driver.session)["value"])
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(png)


def main():
    return smoke_main(run)


def run():
    app = AppRun("zx-detail-follow-")
    config = os.path.join(app.tmp, "home", ".kube", "config")
    shots = SHOTS or os.path.join(app.tmp, "screenshots")

    def kubectl(*args):
        done = subprocess.run(["kubectl", "--kubeconfig", config, "--context", "dev-cluster", *args],
                              capture_output=True, text=True, timeout=30)
        check(done.returncode == 0, "kubectl %s: %s" % (" ".join(args), done.stderr.strip()))
        return done.stdout

    def configmap(name):
        found = json.loads(kubectl("get", "configmap", name, "-n", "default", "-o", "json") or "{}")
        return {"data": found.get("data"), "annotations": found.get("metadata", {}).get("annotations"),
                "resourceVersion": found.get("metadata", {}).get("resourceVersion")}

    def lines():
        return app.driver.script(EDITOR_LINES) or []

    try:
        driver = app.start()
        app.past_first_start("#/")
        check(wait_until(lambda: "Selected: dev-cluster" in text_of(driver), timeout=30), "dev-cluster selected")
        textarea = "return document.querySelector('.monaco-editor textarea');"

        # Alpha's unsaved edit while the address moves between alpha and bravo.
        seed(app.api_url, "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: alpha, namespace: default}\n"
             "data: {mode: calm}\n---\napiVersion: v1\nkind: ConfigMap\n"
             "metadata: {name: bravo, namespace: default}\ndata: {mode: calm}\n")
        bravo = configmap("bravo")

        def heading():
            return driver.script("const h = document.querySelector('[data-detail] h1'); return h ? h.textContent : '';")

        def only(name):
            """The screen and its editor show `name`, with no edit."""
            shown = wait_until(lambda: heading() == name and "  name: %s" % name in lines(), timeout=30)
            check(shown, "%s's own text: %r %r" % (name, heading(), lines()))
            check(not any("alpha-edit" in line for line in lines()), "no trace of alpha's edit on %s: %r" % (name, lines()))
            check("Unsaved changes" not in text_of(driver), "%s has no unsaved edit" % name)

        def kept():
            back = wait_until(lambda: heading() == "alpha" and "  mode: alpha-edit" in lines(), timeout=30)
            check(back, "alpha's edit is there again: %r %r" % (heading(), lines()))
            check("Unsaved changes" in text_of(driver), "and unsaved")

        driver.script("location.hash = '#/dashboard/explore/configmaps/default/bravo?tab=yaml';")
        only("bravo")
        driver.script("location.hash = '#/dashboard/explore/configmaps/default/alpha?tab=yaml';")
        only("alpha")
        shown = lines()
        if "  mode: calm" in shown:
            check(type_into(driver, textarea, CTRL + HOME), "moved to the first line")
            check(type_into(driver, textarea, DOWN * shown.index("  mode: calm") + END + BACKSPACE * 4 + "alpha-edit"),
                  "typed alpha's edit")
        check(wait_until(lambda: "Unsaved changes" in text_of(driver), timeout=10), "alpha's edit is unsaved")
        check(click(driver, HEADER_BUTTON, "Back"), "clicked the screen's Back")
        only("bravo")
        screenshot(driver, shots, "detail-edits-bravo-webkit.png")
        driver.script("history.forward();")
        kept()
        screenshot(driver, shots, "detail-edits-alpha-kept-webkit.png")
        driver.script("history.back();")
        only("bravo")
        driver.script("location.hash = '#/dashboard/explore/configmaps/default/alpha?tab=yaml';")
        kept()
        # A row of the list, then the YAML tab.
        driver.script("location.hash = '#/dashboard/explore/configmaps?namespace=default';")
        check(wait_until(lambda: driver.script(CELL, "bravo"), timeout=30), "bravo's row")
        check(click(driver, CELL, "bravo"), "clicked bravo's row")
        check(wait_until(lambda: heading() == "bravo", timeout=30), "bravo's screen")
        check(click(driver, TAB, "YAML"), "opened bravo's YAML tab")
        only("bravo")
        driver.script("location.hash = '#/dashboard/explore/configmaps/default/alpha?tab=yaml';")
        kept()
        check(configmap("bravo") == bravo, "bravo untouched: %r" % configmap("bravo"))
        check(click(driver, BUTTON, "Save"), "clicked Save on alpha")
        check(wait_until(lambda: "ConfigMap updated successfully" in text_of(driver), timeout=20), "alpha saved")
        check(configmap("alpha")["data"] == {"mode": "alpha-edit"}, "alpha as edited: %r" % configmap("alpha"))
        check(configmap("bravo") == bravo, "bravo untouched after the save: %r" % configmap("bravo"))

        seed(app.api_url, "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: follow, namespace: default}\ndata: {a: b}\n")
        driver.script("location.hash = '#/dashboard/explore/configmaps/default/follow?tab=yaml';")
        check(wait_until(lambda: "  a: b" in lines(), timeout=30), "the YAML tab shows the object: %r" % lines())
        # No edit: the text follows what kubectl changed.
        kubectl("patch", "configmap/follow", "-n", "default", "--type=merge", "-p", '{"data":{"a":"storm"}}')
        shown = wait_until(lambda: "  a: storm" in lines() and lines(), timeout=30)
        check(shown, "the text follows the cluster: %r" % lines())
        check("changed in the cluster" not in text_of(driver), "with no notice")
        if shown:
            check(type_into(driver, textarea, CTRL + HOME), "moved to the first line")
            check(type_into(driver, textarea, DOWN * shown.index("  a: storm") + END + ENTER + "mine: kept"),
                  "typed an edit")
        check(wait_until(lambda: "Unsaved changes" in text_of(driver), timeout=10), "the edit is marked unsaved")

        # Another writer changes it, and the API server ends its watches: the screen reads it again.
        kubectl("annotate", "configmap/follow", "-n", "default", "note=theirs")
        req = urllib.request.Request(app.api_url + "/__fake/close-watches", data=b"{}", method="POST")
        with urllib.request.urlopen(req, timeout=5) as r:
            check(json.loads(r.read()).get("closed", 0) > 0, "the watches were ended")
        check(wait_until(lambda: 'ConfigMap "follow" changed in the cluster' in text_of(driver), timeout=30),
              "the newer object is named: %r" % text_of(driver)[-600:])
        check("  mine: kept" in lines(), "the edit is still in the editor: %r" % lines())
        check("Unsaved changes" in text_of(driver), "and still unsaved")
        screenshot(driver, shots, "detail-newer-webkit.png")

        check(click(driver, BUTTON, "Merge My Edit"), "clicked Merge My Edit")
        merged = wait_until(lambda: "  mine: kept" in lines() and "    note: theirs" in lines(), timeout=10)
        check(merged, "the edit over the newer object: %r" % lines())

        # Deleted by the other writer: the screen, its text and a notice stay.
        kubectl("delete", "configmap/follow", "-n", "default")
        check(wait_until(lambda: 'ConfigMap "follow" was deleted in the cluster' in text_of(driver), timeout=30),
              "the deletion is a notice: %r" % text_of(driver)[-600:])
        check("Error loading" not in text_of(driver), "no load error")
        check("  mine: kept" in lines(), "the edit is still in the editor: %r" % lines())
        screenshot(driver, shots, "detail-deleted-webkit.png")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        result = app.close()
    return result


if __name__ == "__main__":
    sys.exit(main())
