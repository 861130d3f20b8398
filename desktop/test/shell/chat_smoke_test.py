#!/usr/bin/env python3
"""The assistant drawer inside the real desktop application, under Xvfb and WebKit.

The application starts its companions as it does for users: the real service and the
orchestrator test double on its default port. The title bar's "Open Assistant" button opens
the drawer; one question gets its streamed answer; a second, slow answer is stopped, keeps
its text with the cancel note, and the double sees the stream closed early. A screenshot of
the drawer is kept.

Usage: chat_smoke_test.py <zephranox executable> <zephranox-operator executable> [screenshot dir]
Like the home smoke test it needs the fixed ports 4688 and 4689 to itself, so CTest runs it
in a network namespace of its own.
"""
import base64
import json
import os
import sys
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from zxtest import FAILURES, check, dead, png_distinct_colours, wait_until  # noqa: E402
from home_smoke_test import ELEMENT, AppRun, click, smoke_main  # noqa: E402

APP = os.path.abspath(sys.argv[1])
SHOTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
DOUBLE = "http://127.0.0.1:4689"

BOX = "return document.querySelector('aside[aria-label=\"Assistant\"] textarea[aria-label=\"Message\"]');"
STOP = "return document.querySelector('aside[aria-label=\"Assistant\"] button[aria-label=\"Stop\"]');"
DRAWER_TEXT = "const d = document.querySelector('aside[aria-label=\"Assistant\"]'); return d ? d.innerText : '';"


def ask(driver, text):
    """Types the question into the chat's input with the driver's keyboard and presses Enter."""
    el = driver.script(BOX)
    if not isinstance(el, dict) or ELEMENT not in el:
        return False
    r = driver.req("POST", "/session/%s/element/%s/value" % (driver.session, el[ELEMENT]), {"text": text + "\ue007"})
    return r is not None and r.get("value") is None


def double(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(DOUBLE + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.loads(r.read() or b"null")


def sse(value):
    return "data: %s\n\n" % json.dumps(value)


def main():
    return smoke_main(run)


def run():
    app = AppRun("zx-chat-smoke-")
    tmp, pids = app.tmp, app.pids
    driver = None

    def drawer_text():
        return driver.script(DRAWER_TEXT) or ""

    try:
        driver = app.start()
        app.past_first_start("#/settings/general")

        # -- the title bar's button opens the drawer
        check(wait_until(lambda: click(driver, "return document.querySelector('button[aria-label=\"Open Assistant\"]');"),
                         timeout=20), "clicked Open Assistant")
        check(wait_until(lambda: driver.script(
            "return document.querySelector('aside[aria-label=\"Assistant\"]')?.dataset.state === 'open';"), timeout=10),
              "the drawer is open")
        check(wait_until(lambda: "Hello! from Zephranox" in drawer_text(), timeout=10), "the welcome shows")

        # -- one streamed answer
        check(ask(driver, "hello from webkit"), "asked the question")
        check(wait_until(lambda: "You said: hello from webkit" in drawer_text(), timeout=20),
              "the streamed answer arrived: %r" % drawer_text()[-200:])

        # -- a slow answer, stopped
        double("POST", "/__fake/stream", {"path": "/api/chat", "chunks": [
            sse({"type": "session", "session_id": "s-slow", "trace_id": "t"}),
            sse({"type": "text", "content": "Partial from the slow answer"}),
            {"text": sse({"type": "text", "content": " never shown"}), "delayMs": 60000},
        ]})
        check(ask(driver, "a slow one"), "asked the second question")
        check(wait_until(lambda: "Partial from the slow answer" in drawer_text(), timeout=20), "the slow answer started")
        check(click(driver, STOP), "clicked Stop")
        check(wait_until(lambda: "[Response cancelled by user]" in drawer_text(), timeout=10),
              "the stopped answer keeps its text with the cancel note")
        check(wait_until(lambda: any(s.get("closedEarly") for s in double("GET", "/__fake/streams")), timeout=15),
              "the double saw the stream closed early")

        driver.async_script("const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(d));")
        png = base64.b64decode(driver.get("/session/%s/screenshot" % driver.session)["value"])
        for folder in filter(None, (SHOTS, tmp)):
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "chat-webkit.png"), "wb") as f:
                f.write(png)
        check(png_distinct_colours(png) > 20, "the screenshot shows a drawn page")

        started = pids()
        driver.req("DELETE", "/session/%s" % driver.session)
        driver.session = None
        check(wait_until(lambda: all(dead(p) for p in started), timeout=20), "the companions were stopped")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        result = app.close()
    return result

if __name__ == "__main__":
    sys.exit(main())
