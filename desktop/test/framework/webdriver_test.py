#!/usr/bin/env python3
"""Drives the framework's test app through WebKitWebDriver on a private Xvfb.

Usage: webdriver_test.py <absolute path of zx_app_test_app>

Everything runs on loopback: a private X server (display picked by Xvfb itself), one driver on a
free port, and a small HTTP server on port 0 for the outside pages. Every wait is bounded.
"""
import os
import shutil
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from zxtest import (StaticPages, WebDriver, WebDriverError, png_image, read_text, start_xvfb,  # noqa: E402
                    wait_until)

APP_ORIGIN = "zxapp://localhost"

# ---------------------------------------------------------------- outside pages (loopback)

FRAME_HTML = """<!doctype html><html><body>frame<script>
const r = {webkit: typeof window.webkit, zx: typeof window.__ZX__, handler: 'none', parentApi: '', parentDoc: ''};
try { r.handler = typeof window.webkit.messageHandlers.zx; } catch (e) { r.handler = 'none'; }
try { r.parentApi = typeof parent.__ZX__; } catch (e) { r.parentApi = 'blocked'; }
const call = JSON.stringify({id: 1, cmd: 'frame-ping', args: {}});
try { parent.document.dispatchEvent(new CustomEvent('__zx_call', {detail: call})); r.parentDoc = 'dispatched'; }
catch (e) { r.parentDoc = 'blocked'; }
document.dispatchEvent(new CustomEvent('__zx_call', {detail: call}));
try { window.webkit.messageHandlers.zx.postMessage(call); } catch (e) {}
parent.postMessage(call, '*');
parent.postMessage({report: r}, '*');
</script></body></html>"""

OUTSIDE_HTML = """<!doctype html><html><body style="background:#30a030">outside<script>
window.report = {webkit: typeof window.webkit, zx: typeof window.__ZX__, init: typeof window.__initRuns};
const call = JSON.stringify({id: 1, cmd: 'outside-ping', args: {}});
document.dispatchEvent(new CustomEvent('__zx_call', {detail: call}));
try { window.webkit.messageHandlers.zx.postMessage(call); } catch (e) {}
</script></body></html>"""

PAGES = {"/frame.html": FRAME_HTML, "/outside.html": OUTSIDE_HTML, "/pane.html": OUTSIDE_HTML}


# ---------------------------------------------------------------- WebDriver client


class Driver(WebDriver):
    """The framework's test app in a session: a failed request raises WebDriverError."""

    TIMEOUT = 20

    def s(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)["value"]

    def start(self, binary):
        super().start(binary, {"pageLoad": 10000, "script": 10000})

    def stop(self):
        self.end_session()

    def run(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, cmd, args=None):
        """core.invoke from the page: {'ok': value} or {'err': value}."""
        return self.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.__ZX__.core.invoke(arguments[0], arguments[1]).then("
            "  v => done({ok: v === undefined ? null : v}), e => done({err: e}));",
            cmd, args if args is not None else {})

    def go(self, url):
        self.s("POST", "/url", {"url": url})


# ---------------------------------------------------------------- helpers


def wait_for(what, fn, timeout=10.0):
    value = wait_until(fn, timeout)
    if not value:
        raise AssertionError(f"timed out waiting for {what}")
    return value


# ---------------------------------------------------------------- the checks

failures = []


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")
        print(f"FAIL {name}: got {got!r}, want {want!r}", flush=True)
    else:
        print(f"ok   {name}", flush=True)


def page_loaded(d, prefix):
    return wait_for(f"page {prefix}", lambda: d.run(
        "return document.readyState === 'complete' && location.href.startsWith(arguments[0])", prefix))


def test_bridge(d):
    page_loaded(d, APP_ORIGIN + "/index.html")
    r = d.invoke("ping", {"a": [1, "two"]})["ok"]
    check("ping answers with the caller's identity",
          (r["pong"], r["window"], r["view"], r["url"], r["args"]),
          (True, "main", "main", APP_ORIGIN + "/index.html", {"a": [1, "two"]}))
    check("unknown command", d.invoke("nope"), {"err": "Command nope not found"})
    check("rejection carries the handler's text", d.invoke("fail"), {"err": "it failed"})
    check("dropped invocation is rejected", d.invoke("drop"), {"err": "command drop ended without an answer"})
    r = d.invoke("later")["ok"]
    check("answered later from a worker, after a RunOnMain hop", r, {"worker": True, "url": APP_ORIGIN + "/index.html"})
    check("arguments must be an object", d.invoke("ping", [1, 2]),
          {"err": "invalid args for command ping: expected a JSON object"})
    # Replies find their own calls when many are in flight.
    r = d.run_async("const done = arguments[arguments.length - 1];"
                    "Promise.all([...Array(50).keys()].map(i => window.__ZX__.core.invoke('ping', {i})))"
                    ".then(rs => done(rs.every((r, i) => r.args.i === i)), e => done(String(e)));")
    check("50 concurrent calls each get their own reply", r, True)
    check("init script ran once, after the page API",
          d.run("return [window.__initRuns, window.__initSawApi]"), [1, True])
    check("page API is read-only",
          d.run("try { window.__ZX__ = null; } catch (e) {} return typeof window.__ZX__.core.invoke"), "function")


CHURN = """
const state = {calls: 0, wrong: [], running: 4};
window.churn = state;
const letter = (n) => String.fromCharCode(65 + (n % 26));
async function loop(k) {
  for (let i = 0; state.calls < arguments[0]; i++) {
    const n = k * 1000003 + i;
    // Mostly log-sized pieces, now and then a large one.
    const size = 20 + ((n * 7919) % 3000) * (n % 17 ? 1 : 20);
    try {
      const v = await window.__ZX__.core.invoke('echo_later', {n, size});
      if (v.n !== n || v.data.length !== size || v.data[0] !== letter(n)) state.wrong.push(n);
    } catch (e) {
      state.wrong.push(String(e));
    }
    state.calls++;
  }
  state.running--;
}
for (let k = 0; k < 4; k++) loop(k);
return null;
"""


def test_late_answers(d):
    """An answer given after the page has been quiet for longer than WebKit keeps an unused
    script context (10 s), then answers of many sizes from worker threads, as a followed log
    gets them: each arrives whole and the app stays up."""
    d.run("window.held = window.__ZX__.core.invoke('hold', {size: 300}).then("
          "  v => ({ok: v}), e => ({err: e})); return null;")
    quiet = time.monotonic()
    # No call crosses the bridge meanwhile: the quiet spell is what the check is about.
    wait_until(lambda: time.monotonic() - quiet >= 12, timeout=15, step=0.5)
    check("the held call is released", d.invoke("release"), {"ok": 1})
    held = d.run_async("const done = arguments[arguments.length - 1]; window.held.then(done);")
    check("the late answer arrives whole", (held.get("ok", {}).get("held"), len(held.get("ok", {}).get("data", ""))),
          (True, 300))
    d.run(CHURN.replace("arguments[0]", "20000"))
    try:
        state = wait_for("the answers of many sizes", lambda: (lambda s: s if s["running"] == 0 else None)(
            d.run("return window.churn;")), timeout=120)
    except WebDriverError as e:
        raise AssertionError(f"the app ended while answers came in ({e})") from e
    check("answers of many sizes arrive whole, each to its call", (state["calls"] >= 20000, state["wrong"][:5]),
          (True, []))
    big = d.invoke("echo_later", {"n": 2, "size": 8 * 1024 * 1024})["ok"]
    check("an answer of 8 MiB arrives whole", (big["n"], len(big["data"]), big["data"][:3]), (2, 8 * 1024 * 1024, "CDE"))
    check("an answer whose text is not UTF-8 arrives, the stray byte replaced",
          d.invoke("not_utf8"), {"ok": "caf\ufffd"})


def test_events(d):
    r = d.run_async(
        "const done = arguments[arguments.length - 1];"
        "const got = [];"
        "window.__ZX__.event.listen('t-event', e => got.push(['a', e.event, e.payload])).then(unlistenA =>"
        "  window.__ZX__.event.listen('t-event', e => got.push(['b', e.payload])).then(() =>"
        "    window.__ZX__.core.invoke('emit', {event: 't-event', payload: {n: 1, s: '</script>\\u2028'}})"
        "      .then(() => { unlistenA();"
        "        window.__ZX__.event.listen('t-done', () => done(got)).then(() =>"
        "          window.__ZX__.core.invoke('emit_to', {view: 'aux', event: 't-event', payload: 3})"
        "            .then(() => window.__ZX__.core.invoke('emit_to', {view: 'main', event: 't-event', payload: 2}))"
        "            .then(() => window.__ZX__.core.invoke('emit', {event: 't-done'}))); })));")
    check("events reach listeners, in order, until unlisten; EmitTo reaches only its view",
          r, [["a", "t-event", {"n": 1, "s": "</script>\u2028"}], ["b", {"n": 1, "s": "</script>\u2028"}], ["b", 2]])
    r = d.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__ZX__.event.listen('t-bytes', e => done(e.payload))"
        ".then(() => window.__ZX__.core.invoke('not_utf8', {event: 't-bytes'}));")
    check("an event whose text is not UTF-8 arrives, the stray byte replaced", r, "caf\ufffd")


    r = d.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__ZX__.event.listen('zx-log', e => { if (e.payload.message.endsWith('marker-42')) done(e.payload); })"
        ".then(() => window.__ZX__.core.invoke('log', {message: 'marker-42'}));")
    check("log records reach the page target", (r["level"], r["message"].endswith("[test_app][WARN] marker-42"),
                                                r["message"].startswith("[")), (4, True, True))


def test_scheme(d):
    cases = [
        ("index.html", 200, "text/html; charset=utf-8"),
        ("", 200, "text/html; charset=utf-8"),
        ("app.js", 200, "text/javascript; charset=utf-8"),
        ("style.css", 200, "text/css; charset=utf-8"),
        ("data.json", 200, "application/json"),
        ("img.svg", 200, "image/svg+xml"),
        ("missing.txt", 404, "text/plain; charset=utf-8"),
    ]
    got = d.run_async(
        "const done = arguments[arguments.length - 1];"
        "Promise.all(arguments[0].map(p => fetch('/' + p).then(r => r.text().then(t =>"
        "  [p, r.status, r.headers.get('content-type'), r.headers.get('x-content-type-options'), t.length > 0]))))"
        ".then(done, e => done(String(e)));", [c[0] for c in cases])
    check("scheme responses: status, Content-Type header, nosniff, body",
          got, [[p, s, t, "nosniff", True] for p, s, t in cases])
    got = d.run_async(
        "const done = arguments[arguments.length - 1];"
        "Promise.all(['hook/echo?x=1', 'hook/throw'].map(p => fetch('/' + p).then(r => r.text().then(t =>"
        "  [r.status, r.headers.get('content-type'), r.headers.get('x-zx-hook'), t]))))"
        ".then(done, e => done(String(e)));")
    check("an asset server answers with the method and the whole address; its failure is a 500", got,
          [[200, "text/x-zx-hook; charset=utf-8", "yes", "GET zxapp://localhost/hook/echo?x=1"],
           [500, "text/plain; charset=utf-8", None, "internal error"]])
    check("JSON asset decodes", d.run_async(
        "const done = arguments[arguments.length - 1];"
        "fetch('data.json').then(r => r.json()).then(done, e => done(String(e)));"), {"name": "zx", "values": [1, 2, 3]})
    check("own pages are a secure context with the app origin",
          d.run("return [window.isSecureContext, location.origin]"), [True, APP_ORIGIN])


def test_iframe(d, server):
    frame_script = FRAME_HTML[FRAME_HTML.index("<script>") + 8:FRAME_HTML.index("</script>")]
    sources = [("an outside iframe", server + "/frame.html"),
               ("a data: iframe", "data:text/html;charset=utf-8,<script>" + urllib.parse.quote(frame_script) + "</script>")]
    for name, src in sources:
        before = len(d.invoke("calls")["ok"])
        d.run("window.frameReports = []; document.getElementById('frame').src = arguments[0]", src)
        reports = wait_for(f"{name}'s report", lambda: [r for r in d.run("return window.frameReports")
                                                         if isinstance(r["data"], dict)])
        check(f"{name} sees no bridge",
              reports[0]["data"]["report"],
              {"webkit": "undefined", "zx": "undefined", "handler": "none", "parentApi": "blocked", "parentDoc": "blocked"})
        calls = d.invoke("calls")["ok"]
        check(f"nothing from {name} reached the router", [c for c in calls[before:] if c["cmd"] != "calls"], [])


def test_outside_top_level(d, server):
    d.go(server + "/outside.html")
    page_loaded(d, server + "/outside.html")
    check("an outside page in an own view gets no page API, bridge or init scripts",
          d.run("return window.report"), {"webkit": "undefined", "zx": "undefined", "init": "undefined"})
    d.go(APP_ORIGIN + "/index.html")
    page_loaded(d, APP_ORIGIN + "/index.html")
    check("the own page has its API again", d.run("return typeof window.__ZX__.core.invoke"), "function")
    check("nothing from the outside page reached the router",
          [c["cmd"] for c in d.invoke("calls")["ok"] if c["cmd"] == "outside-ping"], [])


def geometry(d, label):
    return d.invoke("geometry", {"label": label})


def test_child_views(d, server):
    r = d.invoke("add_child", {"window": "main", "label": "pane1", "url": server + "/pane.html",
                               "x": -20, "y": 30, "width": 300, "height": 200})
    check("child view created", r, {"ok": {"label": "pane1", "window": "main"}})
    check("child labels are unique", "err" in d.invoke("add_child", {"window": "main", "label": "pane1"}), True)
    check("child labels do not take window labels", "err" in d.invoke("add_child", {"window": "main", "label": "aux"}), True)
    check("unknown window", d.invoke("add_child", {"window": "nope", "label": "x"}), {"err": "no window nope"})
    wait_for("pane load", lambda: any(n["view"] == "pane1" and n["kind"] == "finished" and n["url"].endswith("/pane.html")
                                      for n in d.invoke("navigations")["ok"]))
    want = {"x": -20, "y": 30, "width": 300, "height": 200, "visible": True}
    check("child placed at a negative logical position", wait_for("geometry", lambda: (lambda g: g if g.get("ok") == want else None)(geometry(d, "pane1")))["ok"], want)
    d.invoke("child", {"label": "pane1", "op": "bounds", "x": 100, "y": 50.4, "width": 1e12, "height": -5})
    want = {"x": 100, "y": 50, "width": 100000, "height": 1, "visible": True}
    check("bounds move and are clamped", wait_for("moved", lambda: (lambda g: g if g.get("ok") == want else None)(geometry(d, "pane1")))["ok"], want)
    d.invoke("child", {"label": "pane1", "op": "bounds", "x": 10, "y": 20, "width": 320, "height": 240})
    check("the pane sees no bridge", d.invoke("child", {"label": "pane1", "op": "eval", "script": "window.report"}),
          {"ok": {"webkit": "undefined", "zx": "undefined", "init": "undefined"}})
    check("eval result of a pane", d.invoke("child", {"label": "pane1", "op": "eval", "script": "1 + 2"}), {"ok": 3})
    check("eval error", "err" in d.invoke("child", {"label": "pane1", "op": "eval", "script": "throw new Error('x')"}), True)
    check("pane url", d.invoke("child", {"label": "pane1", "op": "url"}), {"ok": server + "/pane.html"})
    check("pane zoom", d.invoke("child", {"label": "pane1", "op": "zoom", "level": 1.5}), {"ok": 1.5})
    d.invoke("child", {"label": "pane1", "op": "hide"})
    check("hidden pane", wait_for("hidden", lambda: (lambda g: g if g["ok"]["visible"] is False else None)(geometry(d, "pane1")))["ok"]["visible"], False)
    d.invoke("child", {"label": "pane1", "op": "show"})
    wait_for("shown", lambda: geometry(d, "pane1")["ok"]["visible"])
    # A pane that is refused a navigation stays where it is.
    d.invoke("child", {"label": "pane1", "op": "eval", "script": "location.href = '/refused-in-pane'; 0"})
    wait_for("pane refusal", lambda: any(n["view"] == "pane1" and n["kind"] == "refused" for n in d.invoke("navigations")["ok"]))
    check("pane url after refusal", d.invoke("child", {"label": "pane1", "op": "url"}), {"ok": server + "/pane.html"})
    check("own page unaffected by the pane", d.invoke("ping")["ok"]["url"], APP_ORIGIN + "/index.html")
    d.invoke("child", {"label": "pane1", "op": "close"})
    check("closed pane is gone", geometry(d, "pane1"), {"err": "no view pane1"})


def test_own_child_view(d):
    d.invoke("add_child", {"window": "main", "label": "ownpane", "url": APP_ORIGIN + "/sub/page.html", "own": True,
                           "x": 0, "y": 300, "width": 200, "height": 100})
    wait_for("own pane load", lambda: any(n["view"] == "ownpane" and n["kind"] == "finished"
                                          for n in d.invoke("navigations")["ok"]))
    ev = lambda script: d.invoke("child", {"label": "ownpane", "op": "eval", "script": script})
    ev("window.__ZX__.event.listen('to-all', e => { window.got = e.payload; });"
       "window.__ZX__.core.invoke('ping').then(r => { window.pinged = r; }); 0")
    r = wait_for("the own pane's ping", lambda: ev("window.pinged || null")["ok"])
    check("an own child view calls with its own identity", (r["window"], r["view"], r["url"]),
          ("main", "ownpane", APP_ORIGIN + "/sub/page.html"))
    d.invoke("emit", {"event": "to-all", "payload": "hello"})
    check("Emit reaches own child views", wait_for("event in the pane", lambda: ev("window.got || null")["ok"]), "hello")
    ev("window.__ZX__.core.invoke('close_caller'); 0")
    wait_for("the pane to close", lambda: "err" in geometry(d, "ownpane"))
    check("the app goes on after a view closed with a call in flight", d.invoke("ping")["ok"]["pong"], True)


def test_navigation_refusal(d):
    d.run("location.href = 'zxapp://localhost/refused.html'")
    wait_for("refusal", lambda: any(n["view"] == "main" and n["kind"] == "refused" and n["url"].endswith("/refused.html")
                                    for n in d.invoke("navigations")["ok"]))
    check("a refused navigation leaves the page in place", d.run("return location.href"), APP_ORIGIN + "/index.html")
    loads = [n for n in d.invoke("navigations")["ok"] if n["view"] == "main" and n["kind"] in ("started", "finished")]
    check("page loads are reported with their address",
          loads[:2], [{"view": "main", "kind": "started", "url": APP_ORIGIN + "/index.html"},
                      {"view": "main", "kind": "finished", "url": APP_ORIGIN + "/index.html"}])
    check("refused page never loaded", [n for n in loads if "refused" in n["url"]], [])


def test_screenshot(d):
    d.run_async("const done = arguments[arguments.length - 1];"
                "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")
    import base64
    png = base64.b64decode(d.s("GET", "/screenshot"))
    width, height, channels, rows = png_image(png)
    rows = list(rows)
    colours = set()
    box = 0
    for row in rows[::4]:
        for x in range(0, width * channels, channels * 4):
            px = row[x:x + 3]
            colours.add(px)
            if abs(px[0] - 0xe0) < 24 and abs(px[1] - 0x40) < 24 and abs(px[2] - 0x20) < 24:
                box += 1
    check("screenshot size", (width, height), (800, 600))
    check("screenshot is not blank", len(colours) > 4, True)
    check("screenshot shows the page's box", box > 100, True)


def main():
    if len(sys.argv) != 2 or not os.path.isabs(sys.argv[1]):
        print(__doc__)
        return 2
    binary = sys.argv[1]
    for tool in ("Xvfb", "WebKitWebDriver"):
        if not shutil.which(tool):
            print(f"missing {tool}")
            return 1
    tmp = tempfile.mkdtemp(prefix="zx_app_wd_")
    events = os.path.join(tmp, "events")
    xvfb, display = start_xvfb()
    server = StaticPages(PAGES)
    origin = server.origin
    env = dict(os.environ, DISPLAY=display, HOME=tmp, XDG_RUNTIME_DIR=os.path.join(tmp, "run"),
               XDG_CONFIG_HOME=os.path.join(tmp, "config"), XDG_CACHE_HOME=os.path.join(tmp, "cache"),
               XDG_DATA_HOME=os.path.join(tmp, "data"), ZEPHRANOX_AUTOMATION="1", ZX_TEST_EVENTS=events)
    env.pop("WAYLAND_DISPLAY", None)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    d = None
    try:
        d = Driver(env)
        d.start(binary)
        check("automation reports the app's name", (d.capabilities.get("browserName"), d.capabilities.get("browserVersion")),
              ("zx-test-app", "1.2.3"))
        for step in (test_bridge, test_late_answers, test_events, test_scheme, lambda d: test_iframe(d, origin),
                     lambda d: test_outside_top_level(d, origin), lambda d: test_child_views(d, origin),
                     test_own_child_view,
                     test_navigation_refusal, test_screenshot):
            try:
                step(d)
            except (AssertionError, WebDriverError, KeyError, TypeError) as e:
                failures.append(f"{getattr(step, '__name__', 'step')}: {e}")
                print(f"FAIL {e}", flush=True)
        d.stop()
        lines = wait_for("the app's exit", lambda: (lambda t: t if "code 0" in t else None)(read_text(events)))
        check("lifecycle: setup, ready, main closed, still running with aux hidden, exit",
              lines.split("\n")[:-1],
              ["setup windows=2", "ready", "destroyed main", "alive after main: aux", "destroyed aux", "exit", "code 0"])
    except Exception as e:  # noqa: BLE001 - report anything and fail
        failures.append(f"harness: {e!r}")
        print(f"FAIL harness: {e!r}", flush=True)
    finally:
        if d:
            d.close()
        server.shutdown()
        xvfb.terminate()
        xvfb.wait(5)
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
