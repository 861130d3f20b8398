#!/usr/bin/env python3
"""The real desktop application under Xvfb, driven through WebKitWebDriver.

It starts two stand-in companion programs (scripts that record their arguments and
environment and listen on a port), hands over from the splash to "main", runs a terminal
session, drives a browser pane on a loopback page, follows the connectivity monitor while
its probe goes away and comes back, takes a screenshot, and exits with the clean-up.

Usage: app_test.py <path of the zephranox executable>
Everything binds loopback port 0 or asks the kernel for a free port; each run has its own
temporary HOME and its own X server, so runs may go in parallel.
"""
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from zxtest import (FAILURES, CheckServers, Driver, PageServer, ProbeServer, app_env, check, dead,  # noqa: E402
                    finish, free_port, make_companions, png_distinct_colours, read_text, start_xvfb,
                    wait_until)

APP = os.path.abspath(sys.argv[1])


# ---------------------------------------------------------------- stand-in companions

def companion_pids(rec):
    """The stand-ins' ids, then that of the orchestrator stand-in's child, once all are written."""
    files = [os.path.join(rec, n) for n in ("orchestrator.pid", "operator.pid", "orchestrator.child")]
    if not wait_until(lambda: all(read_text(f).strip() for f in files)):
        return None
    return [int(read_text(f)) for f in files]


def listen_elsewhere(ports):
    """A program that the application did not start, listening on `ports`; ready when it returns."""
    code = ("import socket,sys,time\nss=[]\nfor p in sys.argv[1:]:\n"
            "  s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "  s.bind(('127.0.0.1', int(p))); s.listen(4); ss.append(s)\n"
            "print('up', flush=True)\ntime.sleep(600)\n")
    proc = subprocess.Popen([sys.executable, "-c", code] + [str(p) for p in ports], stdout=subprocess.PIPE)
    proc.stdout.readline()
    return proc


# ---------------------------------------------------------------- the test

def main():
    # The splash page probes the fixed ports 4688 and 4689; the run needs them to itself.
    checks = CheckServers()
    if not checks.start():
        print("FAIL: ports 4688 and 4689 are in use (no private network could be made?)")
        return 1
    try:
        status = run(checks)
    finally:
        checks.stop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        status = stopped_by_signal(sig) or status
    return status


def stopped_by_signal(sig):
    """SIGTERM or SIGINT ends the application the way closing "main" does: the exit lines, and the
    companions it started are gone."""
    tmp = tempfile.mkdtemp(prefix="zx-desktop-signal-")
    home = os.path.join(tmp, "home")
    rec = os.path.join(tmp, "records")
    os.makedirs(home)
    os.makedirs(rec)
    resources = make_companions(tmp, rec, [free_port(), free_port()])
    app_log = os.path.join(home, ".local", "state", "com.zephranox.desktop", "zephranox.log")
    xvfb, display = start_xvfb(os.path.join(tmp, "xvfb.log"))
    env = app_env(display, home, resources, free_port(), 0, "https://127.0.0.1:9/latest.json")
    env["ZEPHRANOX_STOP_WAIT_MS"] = "300"
    out = open(os.path.join(tmp, "app.out"), "w")
    app = subprocess.Popen([APP], env=env, cwd=tmp, stdout=out, stderr=out)
    name = signal.Signals(sig).name
    try:
        pids = companion_pids(rec)
        check(pids is not None and wait_until(lambda: "App is ready!" in read_text(app_log), timeout=40),
              "%s run: the application and its stand-ins are up" % name)
        app.send_signal(sig)
        try:
            code = app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = None
        text = read_text(app_log)
        idx = [text.find(s) for s in ("Received " + name, "App is exiting...", "Starting Unix process cleanup...",
                                      "Process cleanup completed")]
        check(code == 0 and all(i >= 0 for i in idx) and idx == sorted(idx),
              "%s runs the exit sequence of closing main (status %r, lines at %s)" % (name, code, idx))
        check(pids is not None and wait_until(lambda: all(dead(p) for p in pids), timeout=10),
              "%s: the stand-ins are gone" % name)
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
        xvfb.terminate()
        xvfb.wait()
        for f in ("orchestrator.pid", "operator.pid", "orchestrator.child"):
            try:
                os.kill(int(read_text(os.path.join(rec, f))), 9)
            except Exception:
                pass
    return finish(tmp, read_text(app_log), [os.path.join(tmp, "app.out")])


def run(checks):
    tmp = tempfile.mkdtemp(prefix="zx-desktop-")
    home = os.path.join(tmp, "home")
    rec = os.path.join(tmp, "records")
    os.makedirs(home)
    os.makedirs(rec)
    log_dir = os.path.join(home, ".local", "state", "com.zephranox.desktop")
    os.makedirs(log_dir)
    # A companion log of an earlier run: emptied at the start.
    with open(os.path.join(log_dir, "operator.log"), "w") as f:
        f.write("old run\n" * 1000)
    ports = [free_port(), free_port()]
    resources = make_companions(tmp, rec, ports)
    pages = PageServer()
    probe = ProbeServer()

    xvfb, display = start_xvfb(os.path.join(tmp, "xvfb.log"))
    # Nothing listens at the update endpoint: the front-end's update check stays on this machine.
    env = app_env(display, home, resources, probe.port, 100, "https://127.0.0.1:9/latest.json")
    env["ZEPHRANOX_STOP_WAIT_MS"] = "300"
    driver_log = open(os.path.join(tmp, "driver.log"), "w")
    driver = Driver(env, tmp, driver_log)
    foreign = None
    app_log = os.path.join(log_dir, "zephranox.log")

    def log_text():
        return read_text(app_log)

    # The driver starts a wrapper that runs the application as its child and keeps its exit status.
    wrapper = os.path.join(tmp, "zephranox-wrapper")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n'%s'\necho $? > '%s/exit-status'\n" % (APP, rec))
    os.chmod(wrapper, 0o755)
    try:
        driver.start(wrapper)

        # -- companions: started with no arguments, the widened PATH and their log files
        check(wait_until(lambda: os.path.exists(os.path.join(rec, "operator.pid"))), "both stand-ins started")
        for name in ("orchestrator", "operator"):
            with open(os.path.join(rec, name + ".args")) as f:
                check(f.read().strip() == "0", name + " got no arguments")
            with open(os.path.join(rec, name + ".env")) as f:
                envs = dict(l.split("=", 1) for l in f.read().splitlines() if "=" in l)
            check(envs.get("HOME") == home, name + " inherits HOME")
            check("/usr/bin" in envs.get("PATH", "").split(":"), name + " has the extra folders in PATH")
            with open(os.path.join(log_dir, name + ".log")) as f:
                check(f.read() == name + " stand-in up\n", name + ".log holds this run's output only")
            with open(os.path.join(log_dir, name + "-error.log")) as f:
                check(f.read() == name + " stand-in stderr\n", name + "-error.log holds its error output")
        pids = companion_pids(rec)
        check(pids is not None, "the stand-ins and the orchestrator stand-in's child are up")

        # -- splash, then "main": the splash page runs its three checks and hands over by itself
        check(wait_until(lambda: "Application initialization complete" in log_text(), timeout=40),
              "hand-over completed")
        splash = [r for r in checks.requests if r in ("/ping", "/health", "/orchestrator/api/auth/user")]
        check(splash == ["/ping", "/health", "/orchestrator/api/auth/user"],
              "the splash checked the service, then the orchestrator: %s" % splash)
        check(driver.script("return [location.href, document.title];") ==
              ["zxapp://localhost/index.html", "Zephranox"], "main shows the embedded entry page")
        # Page addresses find their embedded file in the front-end's lookup order.
        found = driver.async_script(
            "const done = arguments[arguments.length - 1];"
            "const kind = t => t.includes('<title>Zephranox</title>') ? 'entry'"
            "  : t.includes('<title>Zephranox Loading</title>') ? 'splash' : 'other';"
            "Promise.all(arguments[0].map(p => fetch(p).then(r => r.text().then(t =>"
            "  [p, r.status, r.headers.get('content-type'), kind(t)])))).then(done, e => done(String(e)));",
            ["/", "/dashboard/cost", "/splashscreen", "/splashscreen.html", "/assets/index.css", "/assets/none.js"])
        html = "text/html; charset=utf-8"
        check(found == [["/", 200, html, "entry"], ["/dashboard/cost", 200, html, "entry"],
                        ["/splashscreen", 200, html, "splash"], ["/splashscreen.html", 200, html, "splash"],
                        ["/assets/index.css", 200, "text/css; charset=utf-8", "other"],
                        ["/assets/none.js", 200, html, "entry"]],
              "page lookup order: %s" % found)
        text = log_text()
        order = ["App is ready!", "Completing initialization...", "Splashscreen window closed", "Main window shown",
                 "Main window focused", "Application initialization complete"]
        idx = [text.find(s) for s in order]
        check(all(i >= 0 for i in idx) and idx == sorted(idx), "splash then main, in order: %s" % idx)
        check("][app_lib][INFO] App is ready!" in text, "log line format")
        # A second hand-over finds no splash and still answers null.
        check(driver.invoke("complete_initialization") == ("ok", None), "second complete_initialization")
        check(driver.invoke("get_cwd") == ("ok", tmp), "get_cwd answers the start folder")
        check(driver.invoke("Get_cwd") == ("err", "Command Get_cwd not found"), "unknown command rejected")
        check(driver.invoke("resize_pty", {"sessionId": "x", "cols": 1}) ==
              ("err", "invalid args `rows` for command `resize_pty`: command resize_pty missing required key rows"),
              "argument error text")

        # -- events from native code, collected in the page
        driver.script(
            "window.__events = [];"
            "for (const name of ['browser-loading', 'browser-url-changed', 'network-status-changed'])"
            "  window.__ZX__.event.listen(name, e => window.__events.push([name, e.payload]));")

        # -- a terminal session runs a shell
        ok, info = driver.invoke("create_local_shell", {"shellPath": "/bin/sh", "cols": 90, "rows": 30})
        check(ok == "ok" and info["session_type"] == "Local" and info["name"] == "Terminal " + info["id"][:6],
              "create_local_shell: %s" % (info,))
        sid = info["id"]
        # Keystrokes one by one without waiting: they must arrive in order.
        driver.script("for (const c of arguments[1]) window.__ZX__.core.invoke('write_to_pty',"
                      " {sessionId: arguments[0], data: c});", sid, "echo o$((40+2))k; stty size\r")
        out = driver.async_script(
            "const [id, want, done] = arguments; let all = '';"
            "const poll = () => window.__ZX__.core.invoke('read_from_pty', {sessionId: id}).then(t => {"
            "  all += t; if (all.includes(want)) done(all); else setTimeout(poll, 10); }, e => done(all + '|' + e));"
            "poll();", sid, "30 90")
        check("o42k" in out and "30 90" in out, "typed text echoed in order, size 90x30")
        check(driver.invoke("resize_pty", {"sessionId": sid, "cols": 120, "rows": 40}) == ("ok", None), "resize")
        driver.invoke("write_to_pty", {"sessionId": sid, "data": "stty size; exit\r"})
        out = driver.async_script(
            "const [id, done] = arguments; let all = '';"
            "const poll = () => window.__ZX__.core.invoke('read_from_pty', {sessionId: id}).then(t => {"
            "  all += t; setTimeout(poll, 10); }, e => done([all, e]));"
            "poll();", sid)
        check("40 120" in out[0], "resized terminal")
        check(out[1] == "PTY session closed: the shell exited with status 0",
              "end of the shell reported with how it ended: %r" % out[1])
        check(driver.invoke("write_to_pty", {"sessionId": sid, "data": "late\r"}) ==
              ("err", "Failed to write to PTY: Input/output error"), "a write after the shell's end is refused")
        check(driver.invoke("close_session", {"sessionId": sid}) == ("ok", None), "close_session")
        ok, profiles = driver.invoke("get_available_profiles")
        check(ok == "ok" and profiles[0]["id"] == "sh" and profiles[0]["is_default"], "profiles, default first")
        check(driver.invoke("get_all_sessions") == ("ok", []), "no session left")

        # -- a browser pane on a loopback page
        base = "http://127.0.0.1:%d" % pages.port
        # The answer as the page sees it, keys in their order.
        created = driver.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__ZX__.core.invoke('create_browser_webview', arguments[0])"
            "  .then(v => done(JSON.stringify(v)), e => done('error: ' + e));",
            {"sessionId": "t1", "initialUrl": base + "/page1", "x": 40, "y": 60, "width": 500, "height": 300})
        check(created == json.dumps({"id": "t1", "label": "browser-t1", "current_url": base + "/page1", "title": "",
                                     "is_loading": True}, separators=(",", ":")),
              "create_browser_webview: %s" % created)
        events = lambda: driver.script("return window.__events;")
        loaded = wait_until(lambda: [e for e in events() if e[0] == "browser-loading" and not e[1]["is_loading"]])
        ev = [e for e in events() if e[0].startswith("browser-")]
        check(ev[:3] == [["browser-loading", {"session_id": "t1", "is_loading": True}],
                         ["browser-url-changed", {"session_id": "t1", "url": base + "/page1"}],
                         ["browser-loading", {"session_id": "t1", "is_loading": False}]] and loaded,
              "pane load events: %s" % ev[:3])
        check(wait_until(lambda: any(r.startswith("page1:") for r in pages.reports)), "pane page ran")
        check("page1:bridge=undefined,webkit=none" in pages.reports,
              "an outside page has no bridge and no page API: %s" % pages.reports)
        check(driver.invoke("browser_navigate", {"sessionId": "t1", "url": base + "/page2"}) == ("ok", None), "navigate")
        check(wait_until(lambda: ["browser-url-changed", {"session_id": "t1", "url": base + "/page2"}] in events()),
              "url change event after navigation")
        check(driver.invoke("get_browser_url", {"sessionId": "t1"}) == ("ok", base + "/page2"), "get_browser_url")
        for url, reason in (("docs/index.html", "relative URL without a base"),
                            ("zxapp://localhost/index.html", "only http, https and about:blank can be opened in a browser pane")):
            check(driver.invoke("browser_navigate", {"sessionId": "t1", "url": url}) == ("err", "Invalid URL: " + reason),
                  "navigate refuses %s" % url)
        check(driver.invoke("browser_set_zoom", {"sessionId": "t1", "zoomLevel": 1.5}) == ("ok", None), "zoom")
        for cmd in ("browser_go_back", "browser_reload", "browser_open_devtools", "hide_browser_webview",
                    "show_browser_webview"):
            check(driver.invoke(cmd, {"sessionId": "t1"}) == ("ok", None), cmd)
        check(driver.invoke("update_browser_bounds", {"sessionId": "t1", "x": 1e300, "y": -5, "width": -1,
                                                      "height": 200}) == ("ok", None), "bounds are clamped")
        check(driver.invoke("browser_go_back", {"sessionId": "nope"}) == ("err", "Browser browser-nope not found"),
              "unknown pane")
        check(driver.invoke("create_browser_webview", {"sessionId": "t2", "x": 0, "y": 0, "width": 1, "height": 1}) ==
              ("err", "No URL provided"), "no URL")
        driver.invoke("update_browser_bounds", {"sessionId": "t1", "x": 40, "y": 60, "width": 500, "height": 300})
        # The pane's own page cannot take itself to the application's scheme.
        driver.invoke("browser_navigate", {"sessionId": "t1", "url": base + "/page3"})
        check(wait_until(lambda: "Browser t1 refused navigation to: zxapp://localhost/index.html" in log_text()),
              "a pane page cannot navigate to the application's own pages")
        check(driver.invoke("get_browser_url", {"sessionId": "t1"}) == ("ok", base + "/page3"), "pane stayed put")
        check("zoom: 150%" in log_text() or "setting zoom to: 150%" in log_text(), "zoom logged as 150%")

        # -- the screenshot shows something
        driver.async_script("const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(d));")
        shot = driver.get("/session/%s/screenshot" % driver.session)["value"]
        png = base64.b64decode(shot)
        with open(os.path.join(tmp, "screenshot.png"), "wb") as f:
            f.write(png)
        check(png_distinct_colours(png) > 1, "screenshot is not blank")

        # -- "main" cannot be shrunk below the size at which every screen fits
        driver.req("POST", "/session/%s/window/rect" % driver.session, {"width": 600, "height": 420})
        rect = driver.get("/session/%s/window/rect" % driver.session)["value"]
        check(rect["width"] >= 1024 and rect["height"] >= 640, "the window keeps its least size: %s" % rect)

        check(driver.invoke("close_browser_webview", {"sessionId": "t1"}) == ("ok", None), "close pane")
        check(driver.invoke("close_browser_webview", {"sessionId": "t1"}) == ("ok", None), "close twice")
        check(driver.invoke("get_browser_url", {"sessionId": "t1"}) == ("err", "Browser browser-t1 not found"),
              "closed pane is gone")

        # -- the connectivity monitor follows its probe
        check(driver.invoke("get_network_status") == ("ok", {"online": True}), "online before monitoring")
        check(driver.invoke("start_network_monitoring") == ("ok", None), "start monitoring")
        check(driver.invoke("start_network_monitoring") == ("ok", None), "start monitoring again")
        net = lambda: [e[1] for e in events() if e[0] == "network-status-changed"]
        probe.down()
        check(wait_until(lambda: net(), timeout=30) == [{"online": False}], "offline reported once")
        check(driver.invoke("get_network_status") == ("ok", {"online": False}), "status offline")
        probe.up()
        check(wait_until(lambda: len(net()) >= 2, timeout=30) and net() == [{"online": False}, {"online": True}],
              "back online reported once: %s" % net())
        check(log_text().count("Starting network monitoring with OS-level events...") == 1, "one polling task")

        # -- exit: closing the session closes "main", the last window. A program that the
        # application did not start listens on 4688 and 4689 meanwhile: it is left alone.
        checks.stop()
        foreign = listen_elsewhere([4688, 4689])
        with socket.create_connection(("127.0.0.1", ports[0])):  # a client of the service is left alone
            driver.req("DELETE", "/session/%s" % driver.session)
            driver.session = None
            check(wait_until(lambda: "Process cleanup completed" in log_text(), timeout=20), "exit clean-up ran")
            check(wait_until(lambda: all(dead(p) for p in pids), timeout=10),
                  "stand-ins were stopped, the one that ignores SIGTERM and its child too")
        check(read_text(os.path.join(rec, "operator.term")) == "term", "the service's stand-in was asked with SIGTERM")
        check(foreign.poll() is None, "a foreign listener on 4688 and 4689 survives the exit clean-up")
        for port in (4688, 4689):
            with socket.create_connection(("127.0.0.1", port), timeout=5):
                pass
        text = log_text()
        idx = [text.find(s) for s in ("App is exiting...", "Starting Unix process cleanup...", "Process cleanup completed")]
        check(all(i >= 0 for i in idx) and idx == sorted(idx), "exit lines in order")
        status = os.path.join(rec, "exit-status")
        check(wait_until(lambda: os.path.exists(status) and open(status).read().strip() == "0", timeout=20),
              "the application ended with status 0")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        driver.stop()
        if foreign:
            foreign.kill()
            foreign.wait()
        xvfb.terminate()
        xvfb.wait()
        for p in (os.path.join(rec, n) for n in ("orchestrator.pid", "operator.pid", "orchestrator.child")):
            try:
                os.kill(int(open(p).read()), 9)
            except Exception:
                pass
    return finish(tmp, log_text())


if __name__ == "__main__":
    sys.exit(main())
