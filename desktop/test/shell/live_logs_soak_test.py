#!/usr/bin/env python3
"""A pod's Live log followed for minutes inside the real desktop application, under Xvfb and
WebKit: the application must stay up and keep showing new lines.

The pod's Logs tab is opened and "Auto Refresh" ticked. Once "Live" shows, the pod writes
nothing for longer than the web engine keeps an idle script context (about 10 s): the log's
pending read outlives the context its message came in. Then the pod writes 200-byte lines at
50, 200 and 500 lines a second. This is the sequence that used to end the application with a
segmentation fault within two minutes. The round runs twice, each time with a new idle gap.

Usage: live_logs_soak_test.py <zephranox executable> <zephranox-operator executable> [screenshot dir]
ZX_LIVE_LOGS_SOAK_ROUNDS and ZX_LIVE_LOGS_SOAK_SECONDS (seconds at each rate) make it longer.
It needs the fixed ports 4688 and 4689 to itself, so CTest runs it in a network namespace of
its own.
"""
import os
import re
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from zxtest import FAILURES, check, dead, wait_until  # noqa: E402
from home_smoke_test import AppRun, click, fake_object, seed, smoke_main  # noqa: E402
from live_logs_test import (AUTO_BOX, BADGE, POD_PATH, VIEW_TEXT, app_pid, control, follows,  # noqa: E402
                            screenshot)

ROUNDS = int(os.environ.get("ZX_LIVE_LOGS_SOAK_ROUNDS", "2"))
SECONDS = int(os.environ.get("ZX_LIVE_LOGS_SOAK_SECONDS", "20"))
# Longer than the 10 s after which the web engine lets an unused script context go.
IDLE_GAP = 15
RATES = (50, 200, 500)
WRITER = {"namespace": "shop", "pod": "web-1", "container": "app"}


def newest_seq(text):
    found = re.findall(r"seq (\d{6})", text)
    return int(found[-1]) if found else -1


def main():
    return smoke_main(run)


def run():
    app = AppRun("zx-live-logs-soak-", lifetime=300 + ROUNDS * (IDLE_GAP + len(RATES) * SECONDS + 30))
    tmp, api_url = app.tmp, app.api_url
    driver = None
    try:
        driver = app.start()
        app.past_first_start("#/")
        check(wait_until(lambda: driver.script("return localStorage.getItem('current-kube-context');"), timeout=30),
              "a cluster is selected")
        seed(api_url, "apiVersion: v1\nkind: Namespace\nmetadata: {name: shop}\n---\n"
                      "apiVersion: v1\nkind: Pod\nmetadata: {name: web-1, namespace: shop}\n"
                      "spec:\n  containers:\n  - {name: app, image: nginx:1.25}\n")
        check(wait_until(lambda: (fake_object(api_url, POD_PATH) or {}).get("status", {}).get("phase") == "Running",
                         timeout=15), "the pod runs")
        control(api_url, "logs", {"namespace": "shop", "pod": "web-1", "text": "first line\n"})
        driver.script("location.hash = '#/dashboard/explore/pods/shop/web-1?tab=logs';")
        check(wait_until(lambda: "first line" in (driver.script(VIEW_TEXT) or ""), timeout=30),
              "the log's first read shows")
        pid = app_pid(driver)
        check(pid is not None, "the application's process is found")
        check(click(driver, AUTO_BOX), "ticked Auto Refresh")
        check(wait_until(lambda: driver.script(BADGE) == ["Live"], timeout=15), "the badge shows Live")
        check(wait_until(lambda: follows(api_url), timeout=10), "a follow stream reached the fake")
        live = time.monotonic()

        def up():
            return pid is not None and not dead(pid)

        def hold(seconds, what):
            """Polls for `seconds` that the application stays up; false once it is gone."""
            start = time.monotonic()
            wait_until(lambda: not up() or time.monotonic() - start >= seconds, timeout=seconds + 5, step=0.2)
            alive = up()
            check(alive, "the application is still up after %s (%.0f s after Live)" % (what, time.monotonic() - live))
            return alive

        for n in range(1, ROUNDS + 1):
            if not hold(IDLE_GAP, "round %d's %d s without a line" % (n, IDLE_GAP)):
                break
            for rate in RATES:
                control(api_url, "log-writer", dict(WRITER, rate=rate, width=199))
                if not hold(SECONDS, "round %d's %d s at %d lines a second" % (n, SECONDS, rate)):
                    break
                # The view still follows: a line written now shows.
                written = control(api_url, "log-writer", dict(WRITER, stop=True))["written"]
                check(wait_until(lambda: newest_seq(driver.script(VIEW_TEXT) or "") == written - 1, timeout=15),
                      "round %d at %d lines a second: the newest of %d lines shows (%d)" % (
                          n, rate, written, newest_seq(driver.script(VIEW_TEXT) or "")))
            if FAILURES:
                break
        if up():
            screenshot(driver, tmp, "live-logs-soak-webkit.png")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        result = app.close()
    return result


if __name__ == "__main__":
    sys.exit(main())
