#!/usr/bin/env python3
"""The Indexing settings screen in the real application, under Xvfb and WebKit, while the
cluster refuses every read (credentials expired, rights taken away): a first build that the
cluster refuses is shown as a failed build with its reason, not as a healthy empty index, and is
built by itself once the reads are allowed; the index of a cluster that no longer answers is
shown as an error with the API server's reason, not as healthy, and is healthy again once the
reads are allowed. Screenshots of the failed build and of the refused index are kept.

Usage: indexing_smoke_test.py <zephranox executable> <zephranox-operator executable> [screenshot dir]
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
from home_smoke_test import AppRun, click, smoke_main  # noqa: E402
from detail_follow_smoke_test import screenshot  # noqa: E402

SHOTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
SECTION = "return document.querySelector('section[aria-label=\"Index of dev-cluster\"]');"
SECTION_BUTTON = ("return Array.from(document.querySelectorAll('section[aria-label=\"Index of dev-cluster\"] button'))"
                  ".find(b => b.textContent.trim() === arguments[0]);")


def control(api_url, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else (b"{}" if method == "POST" else None)
    req = urllib.request.Request(api_url + "/__fake" + path, data=data, method=method)
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.loads(r.read() or b"{}")


def main():
    return smoke_main(run)


def run():
    app = AppRun("zx-indexing-")
    shots = SHOTS or os.path.join(app.tmp, "screenshots")

    def section():
        return app.driver.script("const s = document.querySelector('section[aria-label=\"Index of dev-cluster\"]');"
                                 "return s ? s.innerText : '';") or ""

    try:
        driver = app.start()
        app.past_first_start("#/settings/indexing")
        check(wait_until(lambda: driver.script(SECTION), timeout=30), "the dev-cluster's index is listed")
        # The first build, refused: a failed build with its reason, never "Healthy" with nothing.
        control(app.api_url, "POST", "/faults", {"method": "GET", "path": "^/api", "status": 403})
        check(click(driver, SECTION_BUTTON, "Index"), "clicked Index")
        check(wait_until(lambda: "the last build failed" in section(), timeout=60),
              "the failed first build is shown: %r" % section())
        check("(Healthy)" not in section() and "forbidden" in section(), "as failed, with its reason: %r" % section())
        screenshot(driver, shots, "indexing-first-build-failed-webkit.png")
        control(app.api_url, "DELETE", "/faults")
        check(wait_until(lambda: "(Healthy)" in section() and "failed" not in section(), timeout=60),
              "built by itself once reads are allowed: %r" % section())

        for status, reason in ((403, "Forbidden"), (401, "Unauthorized")):
            # Every list and watch refused; the watches open when the fault came are ended.
            control(app.api_url, "POST", "/faults", {"method": "GET", "path": "^/api", "status": status})

            def refused():
                control(app.api_url, "POST", "/close-watches")
                return "(Error)" in section() and "refuses every read" in section()
            check(wait_until(refused, timeout=60), "%d: shown as an error: %r" % (status, section()))
            check(reason in section(), "with its reason %s: %r" % (reason, section()))
            if status == 403:
                screenshot(driver, shots, "indexing-refused-webkit.png")
            control(app.api_url, "DELETE", "/faults")
            check(wait_until(lambda: "(Healthy)" in section() and "refuses" not in section(), timeout=60),
                  "%d: healthy again once reads are allowed: %r" % (status, section()))
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        result = app.close()
    return result


if __name__ == "__main__":
    sys.exit(main())
