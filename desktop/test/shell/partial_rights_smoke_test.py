#!/usr/bin/env python3
"""A user whose rights stop at some namespaces and kinds, in the real application under Xvfb and
WebKit: the overview shows what it could not read as a dash with the reason, never 0, and the
pod list under "All namespaces" shows the namespaces it could read, names the others, says that
its rows do not follow the cluster, and keeps its rows through a Refresh.

Usage: partial_rights_smoke_test.py <zephranox executable> <zephranox-operator executable> [screenshot dir]
Runs in a network namespace of its own (desktop/test/private_network.sh).
"""
import json
import os
import sys
import traceback
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zxtest import FAILURES, check, wait_until  # noqa: E402
from home_smoke_test import AppRun, click, fake_requests, seed, smoke_main, text_of  # noqa: E402
from detail_follow_smoke_test import screenshot  # noqa: E402

SHOTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
ALLOWED = ["team-a", "team-b"]
NOT_LIVE = "Read namespace by namespace: these rows do not follow changes in the cluster."
ROW_COUNT = "const c = document.querySelector('[aria-label=\"Row count\"]'); return c ? c.textContent : null;"
ROWS = "return Array.from(document.querySelectorAll('tr[data-row]')).map(r => r.dataset.row).sort();"
# The fewest rows the list shows from now on, seen on every change of the count.
WATCH_LEAST = ("const c = document.querySelector('[aria-label=\"Row count\"]');"
               "window.__least = Number(c.textContent);"
               "new MutationObserver(() => { window.__least = Math.min(window.__least, Number(c.textContent)); })"
               ".observe(c, {subtree: true, childList: true, characterData: true});")
REFRESH = ("const n = document.querySelector('[aria-label=\"Not live\"]');"
           "return n && Array.from(n.querySelectorAll('button')).find(b => b.textContent.trim() === 'Refresh');")


def main():
    return smoke_main(run)


def fake_post(api_url, path, body):
    req = urllib.request.Request(api_url + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        r.read()


def run():
    app = AppRun("zx-partial-rights-")
    shots = SHOTS or os.path.join(app.tmp, "screenshots")
    try:
        driver = app.start()
        app.past_first_start("#/")
        check(wait_until(lambda: "Selected: dev-cluster" in text_of(driver), timeout=30), "dev-cluster selected")
        seed(app.api_url, "---\n".join(
            "apiVersion: v1\nkind: Namespace\nmetadata: {name: %s}\n---\n"
            "apiVersion: v1\nkind: Pod\nmetadata: {name: web, namespace: %s}\n"
            "spec: {containers: [{name: main, image: nginx:1.25}]}\n" % (ns, ns)
            for ns in ALLOWED + ["team-c"]))
        fake_post(app.api_url, "/__fake/access",
                  {"namespaces": ALLOWED, "clusterWide": False, "resources": ["pods", "events", "secrets"]})

        driver.script("location.hash = '#/dashboard';")
        check(wait_until(lambda: "Pods: — (could not read pods: forbidden)" in text_of(driver), timeout=30),
              "the node card's pods are a dash with the reason: %r" % text_of(driver)[-800:])
        text = text_of(driver)
        check("Could not read pods: forbidden" in text, "the pod card names why")
        check(wait_until(lambda: "Could not read events: forbidden" in text_of(driver), timeout=20),
              "the events card names why")
        check("No warning events found" not in text_of(driver), "no claim that there are no warnings")
        check(driver.script("return document.querySelector('[data-testid=\"pods-figure\"]').textContent;") == "—",
              "the pod figure is a dash")
        screenshot(driver, shots, "overview-partial-rights-webkit.png")

        driver.script("location.hash = '#/dashboard/explore/pods';")
        wanted = ["%s/web" % ns for ns in ALLOWED]
        check(wait_until(lambda: driver.script(ROWS) == wanted, timeout=30),
              "the rows of the namespaces that could be read: %r" % driver.script(ROWS))
        check(wait_until(lambda: NOT_LIVE in text_of(driver), timeout=10), "the list says it does not follow the cluster")
        check("Could not read pods in " in text_of(driver) and "team-c" in text_of(driver),
              "the namespaces not read are named: %r" % text_of(driver)[:1200])
        check("Oups! Something went wrong!" not in text_of(driver), "no error page")
        screenshot(driver, shots, "pods-per-namespace-webkit.png")

        driver.script(WATCH_LEAST)
        reads = len(fake_requests(app.api_url, "/api/v1/namespaces/team-a/pods"))
        check(click(driver, REFRESH), "clicked the notice's Refresh")
        check(wait_until(lambda: len(fake_requests(app.api_url, "/api/v1/namespaces/team-a/pods")) > reads, timeout=20),
              "the namespaces are read again")
        check(wait_until(lambda: driver.script(
            "return document.querySelector('[data-list=\"pods\"]').dataset.loading === 'false';"), timeout=20),
              "the refresh ended")
        check(driver.script(ROW_COUNT) == "2", "still two rows: %r" % driver.script(ROW_COUNT))
        check(driver.script("return window.__least;") == 2, "the rows never fell below those read: %r"
              % driver.script("return window.__least;"))

        # Rights across namespaces granted while the app is open: Refresh asks again, and the list follows the cluster.
        req = urllib.request.Request(app.api_url + "/__fake/access", method="DELETE")
        with urllib.request.urlopen(req, timeout=5) as r:
            r.read()
        check(click(driver, REFRESH), "clicked the notice's Refresh once the rights were granted")
        check(wait_until(lambda: "team-c/web" in (driver.script(ROWS) or []), timeout=20),
              "the namespace refused before is read: %r" % driver.script(ROWS))
        check(wait_until(lambda: NOT_LIVE not in text_of(driver), timeout=10), "the list no longer says it does not follow the cluster")
        check("Could not read pods in " not in text_of(driver), "no namespace named as unread")
        check(wait_until(lambda: any(r.get("status") == 101 for r in fake_requests(app.api_url, "/api/v1/pods")
                                     if "watch" in (r.get("query") or "")), timeout=20), "the cluster-wide watch follows the rows")
        seed(app.api_url, "apiVersion: v1\nkind: Pod\nmetadata: {name: later, namespace: team-c}\n"
                          "spec: {containers: [{name: main, image: nginx:1.25}]}\n")
        check(wait_until(lambda: "team-c/later" in (driver.script(ROWS) or []), timeout=20),
              "a pod made since comes by the watch: %r" % driver.script(ROWS))
        screenshot(driver, shots, "pods-rights-granted-webkit.png")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        result = app.close()
    return result


if __name__ == "__main__":
    sys.exit(main())
