#!/usr/bin/env python3
"""Reading a pod's Live log while it follows, in the real desktop application under Xvfb and WebKit.

The view holds 5,000 lines (the most a followed log keeps), every hundredth a "hit", and the fake's
writer adds 200 lines a second (200 bytes each), so that each batch drops as many lines off the
top. A search while Live keeps its current match: the same line stays marked, at the same place on
screen, as lines arrive and drop off. Escape closes the search and the view follows again. Scrolled
up, the text in view stays still while lines drop off above it (WebKit has no scroll anchoring of
its own). Screenshots are kept.

Usage: live_log_reading_test.py <zephranox executable> <zephranox-operator executable> [screenshot dir]
Like the other app tests it needs the fixed ports 4688 and 4689 to itself, so CTest runs it in a
network namespace of its own.
"""
import os
import re
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from zxtest import FAILURES, check, save_screenshot, wait_until  # noqa: E402
from home_smoke_test import AppRun, click, fake_object, seed, smoke_main, type_into  # noqa: E402
from live_logs_test import AUTO_BOX, BADGE, POD_PATH, control, shown_lines  # noqa: E402

SHOTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
ENTER, ESCAPE = "\ue007", "\ue00c"
SEARCH = "return document.querySelector('input[placeholder=\"Search logs...\"]');"
COUNTER = "return document.querySelector('[data-testid=\"log-match-counter\"]')?.textContent || '';"
# Read once the page has drawn its next frame (rows follow the scroll a frame later).
DRAWN = ("const done = arguments[arguments.length - 1];"
         "requestAnimationFrame(() => requestAnimationFrame(() => done((() => { %s })())));")
# The marked match: its text (without its time) and its top on screen, from the view's top.
MARKED = ("const v = document.querySelector('[data-testid=\"log-view\"]');"
          "const r = Array.from(v.querySelectorAll('[data-log-line]')).find(e => e.className.includes('bg-yellow-500/20'));"
          "return r ? [r.textContent.replace(/^\\[[^\\]]*\\] /, ''), Math.round(r.getBoundingClientRect().top - v.getBoundingClientRect().top)] : null;")
# The first row wholly in view: its text and its top on screen.
TOP_ROW = ("const v = document.querySelector('[data-testid=\"log-view\"]'); const top = v.getBoundingClientRect().top;"
           "const r = Array.from(v.querySelectorAll('[data-log-line]')).find(e => e.getBoundingClientRect().top >= top);"
           "return r ? [r.textContent.replace(/^\\[[^\\]]*\\] /, ''), Math.round(r.getBoundingClientRect().top - top)] : null;")
NEWEST = ("const rows = document.querySelectorAll('[data-testid=\"log-view\"] [data-log-line]');"
          "const m = /seq (\\d{6})/.exec(rows[rows.length - 1]?.textContent || ''); return m ? Number(m[1]) : -1;")
SCROLL_TO_BOTTOM = ("return Array.from(document.querySelectorAll('button'))"
                    ".some(b => b.textContent.trim() === 'Scroll to bottom');")


def main():
    return smoke_main(run)


def run():
    app = AppRun("zx-live-log-reading-")
    api_url = app.api_url
    driver = None
    writer = {"namespace": "shop", "pod": "web-1", "container": "app"}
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
        control(api_url, "logs", {"namespace": "shop", "pod": "web-1",
                                  "text": "".join("pre %04d%s\n" % (i, " hit" if i % 100 == 0 else "")
                                                  for i in range(5000))})
        driver.script("location.hash = '#/dashboard/explore/pods/shop/web-1?tab=logs';")
        check(wait_until(lambda: driver.script("return document.querySelector('select[aria-label=\"Tail lines\"]');"),
                         timeout=30), "the Logs tab shows")
        def tail_5000():
            # Chosen again until the tab has taken it (a choice made before its first read ends
            # may be overtaken by that read).
            if driver.script("return document.querySelector('select[aria-label=\"Tail lines\"]').value;") != "5000":
                driver.script("const s = document.querySelector('select[aria-label=\"Tail lines\"]');"
                              "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, '5000');"
                              "s.dispatchEvent(new Event('change', {bubbles: true}));")
            return shown_lines(driver) == 5000
        check(wait_until(tail_5000, timeout=30, step=0.5), "the view holds 5,000 lines: %d" % shown_lines(driver))
        check(click(driver, AUTO_BOX), "ticked Auto Refresh")
        check(wait_until(lambda: (driver.script(BADGE) or []) == ["Live"], timeout=15), "the badge shows Live")
        control(api_url, "log-writer", dict(writer, rate=200, width=199))
        check(wait_until(lambda: driver.script(NEWEST) >= 100, timeout=15), "the writer's lines reach the view")

        # -- a search while Live: the marked line stays the same line, at the same place
        driver.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', ctrlKey: true, bubbles: true}));")
        check(wait_until(lambda: driver.script(SEARCH), timeout=10), "the search box opened")
        check(type_into(driver, SEARCH, "hit"), "typed the search")
        check(wait_until(lambda: re.fullmatch(r"1/\d+", driver.script(COUNTER) or ""), timeout=10),
              "the first match is the current one: %r" % driver.script(COUNTER))
        first = driver.async_script(DRAWN % MARKED)
        # Shift+Enter from the first match wraps to the newest hits, which stay longest.
        check(type_into(driver, SEARCH, "\ue008" + ENTER + "\ue008"), "pressed Shift+Enter")
        check(type_into(driver, SEARCH, "\ue008" + ENTER + "\ue008"), "pressed Shift+Enter again")

        def hit(marked):
            m = re.fullmatch(r"pre (\d{4}) hit", (marked or [""])[0])
            return int(m.group(1)) if m else -1
        check(wait_until(lambda: hit(driver.async_script(DRAWN % MARKED)) == 4800, timeout=10),
              "Shift+Enter moved the mark from %r to the last hit but one: %r (%r)" % (
                  first, driver.async_script(DRAWN % MARKED), driver.script(COUNTER)))
        marked = driver.async_script(DRAWN % MARKED)
        save_screenshot(driver, (SHOTS, app.tmp), "live-log-search-webkit.png")
        # Watched while 600 lines arrive (three seconds of the writer).
        start = time.monotonic()
        seen, counters = [], []

        def sampled_while_lines_come():
            seen.append(driver.async_script(DRAWN % MARKED))
            counters.append(driver.script(COUNTER))
            return time.monotonic() - start >= 3
        wait_until(sampled_while_lines_come, timeout=10, step=0.1)
        moved = [s for s in seen if s != marked]
        check(not moved, "the same line stays marked at the same place while 600 lines arrive and drop off: "
              "%r then %r" % (marked, moved[:5]))
        numbers = [int(c.split("/")[0]) for c in counters if re.fullmatch(r"\d+/\d+", c or "")]
        check(len(numbers) == len(counters) and numbers[-1] < numbers[0] and numbers[-1] > 1
              and numbers == sorted(numbers, reverse=True) and counters[-1].split("/")[1] == str(numbers[-1] + 1),
              "the counter counts down as hits above drop off, never back to the first: %r" % counters)

        # -- Escape: the search closes and the view follows again
        check(type_into(driver, SEARCH, ESCAPE), "pressed Escape")
        check(wait_until(lambda: not driver.script(SEARCH), timeout=10), "the search closed")
        now = driver.script(NEWEST)
        check(wait_until(lambda: driver.script(NEWEST) >= now + 100 and not driver.script(SCROLL_TO_BOTTOM),
                         timeout=15), "the view follows the newest line again")

        # -- scrolled up: the text in view stays still while lines drop off above it
        # Up with the mouse wheel, as a user scrolls.
        box = driver.script("const r = document.querySelector('[data-testid=\"log-view\"]').getBoundingClientRect();"
                            "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];")
        for _ in range(10):
            driver.req("POST", "/session/%s/actions" % driver.session, {"actions": [{
                "type": "wheel", "id": "wheel", "actions": [{"type": "scroll", "x": box[0], "y": box[1],
                                                             "deltaX": 0, "deltaY": -4000, "origin": "viewport"}]}]})
        check(wait_until(lambda: driver.script(SCROLL_TO_BOTTOM), timeout=10), "scrolled up: the view stopped following")
        # The engine may still be easing the wheel's scroll: the first row once it has stopped.
        last = []

        def settled():
            last.append(driver.async_script(DRAWN % TOP_ROW))
            return len(last) >= 3 and last[-1] == last[-2] == last[-3]
        check(wait_until(settled, timeout=10, step=0.1), "the wheel's scroll came to rest: %r" % last[-4:])
        first = last[-1]
        start = time.monotonic()
        tops = []

        def top_while_lines_come():
            tops.append(driver.async_script(DRAWN % TOP_ROW))
            return time.monotonic() - start >= 3
        wait_until(top_while_lines_come, timeout=10, step=0.1)
        moved = [t for t in tops if t != first]
        check(first is not None and not moved, "the first row in view stays the same, at the same place: %r then %r"
              % (first, moved[:5]))
        save_screenshot(driver, (SHOTS, app.tmp), "live-log-scrolled-up-webkit.png")
        control(api_url, "log-writer", dict(writer, stop=True))
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    return app.close()


if __name__ == "__main__":
    sys.exit(main())
