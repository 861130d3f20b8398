#!/usr/bin/env python3
"""What the page decides for the user, inside the real desktop application under Xvfb and WebKit.

The application starts its companions as it does for users: the real service and the
orchestrator test double on its default port. A typed kubectl command that changes the cluster
shows its confirmation card, naming the cluster, and runs only once allowed; the Image Scans
settings screen, whose read fails, shows the error with a retry and no way to save, and loads
on the retry. Screenshots of both are kept.

Usage: trust_smoke_test.py <zephranox executable> <zephranox-operator executable> [screenshot dir]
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
from home_smoke_test import AppRun, click, smoke_main  # noqa: E402
from chat_smoke_test import ask  # noqa: E402

SHOTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
DOUBLE = "http://127.0.0.1:4689"
DRAWER_TEXT = "const d = document.querySelector('aside[aria-label=\"Assistant\"]'); return d ? d.innerText : '';"
CARD = "return document.querySelector('[data-testid=\"approval-card\"]');"
BUTTON = ("return [...(arguments[1] ? document.querySelector(arguments[1]) : document).querySelectorAll('button')]"
          ".find((b) => b.textContent.trim() === arguments[0]) || null;")


def double(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(DOUBLE + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.loads(r.read() or b"null")


def executed():
    return [r["body"]["command"] for r in double("GET", "/__fake/requests") if r["path"] == "/orchestrator/api/execute"]


def shot(driver, tmp, name):
    png = save_screenshot(driver, (SHOTS, tmp), name)
    check(png_distinct_colours(png) > 20, "the screenshot %s shows a drawn page" % name)


def main():
    return smoke_main(run)


def run():
    app = AppRun("zx-trust-smoke-")
    tmp = app.tmp
    driver = None

    def text(script=DRAWER_TEXT):
        return driver.script(script) or ""

    try:
        driver = app.start()
        driver.script("localStorage.setItem('current-kube-context', 'dev-cluster');")
        app.past_first_start("#/settings/general")

        # -- a typed changing command waits for "Allow"
        check(wait_until(lambda: click(driver, "return document.querySelector('button[aria-label=\"Open Assistant\"]');"),
                         timeout=20), "clicked Open Assistant")
        check(wait_until(lambda: "Hello! from Zephranox" in text(), timeout=10), "the drawer shows its welcome")
        typed = "kubectl delete pod web-1 what would this do"
        check(ask(driver, typed), "typed the command")
        check(wait_until(lambda: "Run this command on cluster dev-cluster?" in text(), timeout=20),
              "the card names the command's cluster: %r" % text()[-300:])
        check("web-1, what, would, this, do" in text(), "the card lists the words kubectl takes as names")
        check(executed() == [], "nothing ran before the answer")
        shot(driver, tmp, "trust-command-webkit.png")
        check(click(driver, BUTTON, "Allow", "[data-testid=\"approval-card\"]"), "clicked Allow")
        check(wait_until(lambda: "ran: " + typed in text(), timeout=20), "the command ran once allowed")
        check(executed() == [typed], "the double ran exactly the allowed command: %r" % executed())
        check(wait_until(lambda: driver.script(CARD) is None, timeout=10), "the card is gone")
        driver.script("document.querySelector('button[aria-label=\"Close assistant\"]').click();")

        # -- the Image Scans screen after a failed read
        double("POST", "/__fake/fail", {"method": "GET", "path": "/api/config", "status": 503, "count": 1})
        driver.script("location.hash = '#/settings/imagescans';")
        body = "return document.body.innerText;"
        check(wait_until(lambda: "Failed to load image scan settings" in text(body), timeout=20),
              "the failed read is shown: %r" % text(body)[-300:])
        check(driver.script("return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === "
                            "'Save Changes')?.disabled === true;"), "Save Changes is disabled")
        shot(driver, tmp, "trust-image-scans-webkit.png")
        check(click(driver, BUTTON, "Retry", None), "clicked Retry")
        check(wait_until(lambda: "Enable Image Scans" in text(body), timeout=20), "the retry loads the settings")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        result = app.close()
    return result


if __name__ == "__main__":
    sys.exit(main())
