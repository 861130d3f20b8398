#!/usr/bin/env python3
"""Read-only mode across a failed read of its setting, inside the real desktop application.

The application starts its companions as it does for users: the real service on a kubeconfig of
the fake API server, and the orchestrator test double. Read-only mode is switched on and read
once; then every read of the settings document answers 503 and the page is loaded again. The
title bar still shows RECON, and a config map's Delete is refused with the "Recon Mode" notice:
the fake API server sees no DELETE and keeps the object. With no mode known on the machine the
page stays in read-only mode and says the setting could not be read; once reads succeed again,
the retry takes the orchestrator's answer (read-only off). Screenshots of both are kept.

Usage: recon_read_test.py <zephranox executable> <zephranox-operator executable> [screenshot dir]
Like the home smoke test it needs the fixed ports 4688 and 4689 to itself, so CTest runs it
in a network namespace of its own.
"""
import json
import os
import sys
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from zxtest import FAILURES, check, png_distinct_colours, save_screenshot, wait_until  # noqa: E402
from home_smoke_test import AppRun, click, fake_object, fake_requests, seed, smoke_main  # noqa: E402

SHOTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
DOUBLE = "http://127.0.0.1:4689"
BODY = "return document.body ? document.body.innerText : '';"
BADGE = ("const label = document.querySelector('label:has([aria-label=\"Read-only mode\"])');"
         "return label ? [label.innerText.trim(), label.hasAttribute('data-recon-unread')] : null;")
UNREAD = "The recon mode setting could not be read, so recon mode stays on until it can be."
REFUSAL = "This action can't be performed while recon mode is on. Disable recon mode to proceed."
ROW_ACTIONS = "return document.querySelector('tr[data-row$=\"/keep-me\"] button[aria-label=\"Row actions\"]');"
DELETE_ITEM = ("return [...document.querySelectorAll('[role=\"menuitem\"]')]"
               ".find((m) => m.textContent.trim() === 'Delete') || null;")
CONFIG_MAP = "/api/v1/namespaces/act/configmaps/keep-me"


def double(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(DOUBLE + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.loads(r.read() or b"null")


def config_reads():
    return len([r for r in double("GET", "/__fake/requests")
                if r["method"] == "GET" and r["path"] == "/orchestrator/api/config"])


def main():
    return smoke_main(run)


def run():
    app = AppRun("zx-recon-read-")
    tmp = app.tmp
    driver = None

    def reload_page():
        driver.script("window.__zxOldPage = true; location.reload();")
        check(wait_until(lambda: driver.script("return !window.__zxOldPage && document.readyState === 'complete';"),
                         timeout=20), "main reloaded")

    def shot(name):
        png = save_screenshot(driver, (SHOTS, tmp), name)
        check(png_distinct_colours(png) > 20, "the screenshot %s shows a drawn page" % name)

    try:
        seed(app.api_url, "apiVersion: v1\nkind: Namespace\nmetadata: {name: act}\n---\n"
                          "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: keep-me, namespace: act}\ndata: {a: b}\n")
        driver = app.start()
        driver.script("localStorage.setItem('current-kube-context', 'dev-cluster');")
        double("PATCH", "/orchestrator/api/config", {"config": {"agents": {"recon": True}}})
        app.past_first_start("#/dashboard/explore/configmaps?namespace=act")
        check(wait_until(lambda: driver.script(BADGE) == ["RECON", False], timeout=20),
              "the title bar shows RECON once read: %r" % (driver.script(BADGE),))
        check(driver.script("return localStorage.getItem('recon-mode');") == "true", "the mode read is kept on the machine")

        # -- every read fails from here on: the mode last known holds
        double("POST", "/__fake/fail", {"method": "GET", "path": "/api/config", "status": 503, "count": 1000})
        before = config_reads()
        reload_page()
        check(wait_until(lambda: config_reads() > before, timeout=20), "the reloaded page read the setting")
        check(wait_until(lambda: driver.script(BADGE) == ["RECON", True], timeout=20),
              "RECON stays after the failed read, marked as not read: %r" % (driver.script(BADGE),))
        check(wait_until(lambda: click(driver, ROW_ACTIONS), timeout=30), "opened the config map's row actions")
        check(wait_until(lambda: click(driver, DELETE_ITEM), timeout=10), "chose Delete")
        check(wait_until(lambda: REFUSAL in (driver.script(BODY) or ""), timeout=10),
              "the delete is refused with the Recon Mode notice")
        shot("recon-failed-read-refusal-webkit.png")
        check(not any(r.get("method") == "DELETE" for r in fake_requests(app.api_url, CONFIG_MAP)),
              "no DELETE reached the API server")
        check((fake_object(app.api_url, CONFIG_MAP) or {}).get("metadata", {}).get("name") == "keep-me",
              "the config map is still there")
        check(wait_until(lambda: config_reads() >= before + 2, timeout=20), "the page tries the read again")

        # -- no mode known on the machine: read-only, and the page says why
        driver.script("localStorage.removeItem('recon-mode');")
        double("PATCH", "/orchestrator/api/config", {"config": {"agents": {"recon": False}}})
        reload_page()
        check(wait_until(lambda: UNREAD in (driver.script(BODY) or ""), timeout=20),
              "the page says the mode could not be read: %r" % (driver.script(BODY) or "")[-300:])
        check(driver.script(BADGE) == ["RECON", True], "RECON with no mode known: %r" % (driver.script(BADGE),))
        shot("recon-unread-webkit.png")

        # -- reads answer again: the retry takes the orchestrator's mode
        double("POST", "/__fake/reset", {})
        check(wait_until(lambda: driver.script(BADGE) == ["AGENT", False], timeout=60),
              "a successful retry takes the mode the orchestrator keeps: %r" % (driver.script(BADGE),))
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        result = app.close()
    return result


if __name__ == "__main__":
    sys.exit(main())
