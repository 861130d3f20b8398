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
import http.server
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request
import zlib

APP = os.path.abspath(sys.argv[1])
FAILURES = []
PASSED = [0]


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)
    else:
        PASSED[0] += 1
        print("ok:", what, flush=True)


def wait_until(fn, timeout=30.0, step=0.05):
    """Polls fn() until it returns a true value, bounded in time."""
    end = time.monotonic() + timeout
    while True:
        v = fn()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_text(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def app_env(display, home, resources, probe_port, companion_wait_ms, updater_endpoint):
    """The application's environment: this one without the session's own display, bus and
    kubeconfig settings, and with everything it reaches kept on this machine."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("WAYLAND", "XDG_", "DBUS", "KUBECONFIG"))}
    env.update({
        "DISPLAY": display,
        "HOME": home,
        "SHELL": "/bin/sh",
        "ZEPHRANOX_AUTOMATION": "1",
        "ZEPHRANOX_RESOURCES_DIR": resources,
        "ZEPHRANOX_COMPANION_WAIT_MS": str(companion_wait_ms),
        "ZEPHRANOX_PROBE_URL": "http://127.0.0.1:%d/" % probe_port,
        "ZEPHRANOX_UPDATER_ENDPOINT": updater_endpoint,
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
    })
    return env


# ---------------------------------------------------------------- X server and driver

def start_xvfb(tmp):
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "xvfb.log"), "w"))
    os.close(w)
    data = b""
    end = time.monotonic() + 20
    while not data.endswith(b"\n") and time.monotonic() < end:
        chunk = os.read(r, 16)
        if not chunk:
            break
        data += chunk
    os.close(r)
    if not data.strip():
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + data.decode().strip()


class Driver:
    def __init__(self, env, cwd, log):
        for _ in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=env, cwd=cwd,
                                         stdout=log, stderr=log)
            if wait_until(self._ready, timeout=10):
                break
            self.proc.kill()
            self.proc.wait()
        else:
            raise RuntimeError("WebKitWebDriver did not start")
        self.session = None

    def _ready(self):
        if self.proc.poll() is not None:
            return True  # lost the port race; the caller sees the dead process
        try:
            return self.get("/status")["value"]["ready"]
        except Exception:
            return False

    def req(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        r = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                   headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(r, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"null")

    def get(self, path):
        return self.req("GET", path)

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        r = self.req("POST", "/session", caps, timeout=60)
        self.session = r["value"]["sessionId"]
        self.req("POST", "/session/%s/timeouts" % self.session, {"pageLoad": 10000, "script": 20000, "implicit": 0})

    def script(self, source, *args):
        r = self.req("POST", "/session/%s/execute/sync" % self.session, {"script": source, "args": list(args)})
        return r["value"]

    def async_script(self, source, *args):
        r = self.req("POST", "/session/%s/execute/async" % self.session, {"script": source, "args": list(args)})
        return r["value"]

    def invoke(self, cmd, args=None):
        """Invokes a native command from the page: ("ok", value) or ("err", text)."""
        return tuple(self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__ZX__.core.invoke(arguments[0], arguments[1])"
            "  .then(v => done(['ok', v]), e => done(['err', typeof e === 'string' ? e : String(e)]));",
            cmd, args or {}))

    def stop(self):
        if self.session:
            self.req("DELETE", "/session/%s" % self.session)
            self.session = None
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


# ---------------------------------------------------------------- loopback servers

class PageServer:
    """Serves the pages shown in browser panes and records what they report."""

    def __init__(self):
        self.reports = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                if self.path.startswith("/report?"):
                    outer.reports.append(urllib.parse.unquote(self.path[len("/report?"):]))
                    body = b"ok"
                elif self.path.startswith("/page"):
                    name = self.path.split("?")[0].strip("/")
                    body = (
                        "<!doctype html><title>%s</title><body style='background:#c33'><h1>%s</h1><script>"
                        "const r = 'bridge=' + (typeof window.__ZX__) + ',webkit=' +"
                        " (typeof window.webkit === 'undefined' ? 'none' : typeof window.webkit.messageHandlers);"
                        "fetch('/report?%s:' + encodeURIComponent(r)).then(() => {"
                        "  if (location.pathname === '/page3') location.href = 'zxapp://localhost/index.html'; });"
                        "</script></body>" % (name, name, name)).encode()
                else:
                    self.send_response(404)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        import urllib.parse  # noqa: F401  (used by the handler)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()


class ProbeServer:
    """The connectivity probe's target: answers 204, can go away and come back on its port."""

    def __init__(self):
        self.port = free_port()
        self.httpd = None
        self.up()

    def up(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                self.send_response(204)
                self.end_headers()

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def down(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class CheckServers:
    """The service's and the orchestrator's start-up routes on their real ports, where the splash
    page looks for them. Bound before the application starts; None when a port is taken (the run
    is then skipped and nothing that listens there is touched)."""

    ANSWERS = {4688: {"/ping": b'{"message":"pong"}'},
               4689: {"/health": b'{"status":"healthy"}', "/orchestrator/api/auth/user": b'{}'}}

    def __init__(self):
        self.requests = []
        self.servers = []

    def start(self):
        outer = self
        for port, answers in self.ANSWERS.items():
            class Handler(http.server.BaseHTTPRequestHandler):
                routes = answers

                def log_message(self, *a):
                    pass

                def do_GET(self):
                    path = self.path.split("?")[0]
                    outer.requests.append(path)
                    body = self.routes.get(path)
                    self.send_response(200 if body is not None else 404)
                    body = body if body is not None else b"{}"
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)

            class Server(http.server.ThreadingHTTPServer):
                allow_reuse_address = True  # a connection of an earlier run in TIME_WAIT is no owner
                daemon_threads = True

            try:
                httpd = Server(("127.0.0.1", port), Handler)
            except OSError:
                self.stop()
                return False
            self.servers.append(httpd)
            threading.Thread(target=httpd.serve_forever, daemon=True).start()
        return True

    def stop(self):
        for httpd in self.servers:
            httpd.shutdown()
            httpd.server_close()
        self.servers = []


# ---------------------------------------------------------------- stand-in companions

STANDIN = """#!/bin/sh
# Stand-in for the {name}: records its arguments and environment, then listens on its port.
echo "$#" > "{rec}/{name}.args"
env > "{rec}/{name}.env"
echo "{name} stand-in up"
echo "{name} stand-in stderr" >&2
exec python3 -c 'import os,signal,socket,subprocess,time
{on_term}
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", {port})); s.listen(4)
open("{rec}/{name}.pid","w").write(str(__import__("os").getpid()))
while True: time.sleep(60)'
"""


def write_companion(root, name, script):
    """An executable companion `name` where the application looks for it under `root`."""
    import platform
    d = os.path.join(root, "bin", name)
    os.makedirs(d)
    path = os.path.join(d, "zephranox-%s-%s-unknown-linux-gnu" % (name, platform.machine()))
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, 0o755)


# The service's stand-in ends on SIGTERM and records it; the orchestrator's ignores SIGTERM, and so
# does a child that it starts (the disposition is inherited), so only SIGKILL to its group ends them.
ON_TERM = {
    "operator": 'signal.signal(signal.SIGTERM, lambda *a: (open("{rec}/{name}.term", "w").write("term"), os._exit(0)))',
    "orchestrator": 'signal.signal(signal.SIGTERM, signal.SIG_IGN)\n'
                    'open("{rec}/{name}.child", "w").write(str(subprocess.Popen(["sleep", "1000"]).pid))',
}


def make_companions(tmp, rec, ports):
    root = os.path.join(tmp, "resources")
    for name, port in (("orchestrator", ports[1]), ("operator", ports[0])):
        on_term = ON_TERM[name].format(name=name, rec=rec)
        write_companion(root, name, STANDIN.format(name=name, rec=rec, port=port, on_term=on_term))
    return root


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


# ---------------------------------------------------------------- PNG check

def png_distinct_colours(png):
    """Decodes an 8-bit RGB(A) PNG and counts its distinct colours (up to 1000)."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height, ctype = 8, b"", 0, 0, 0
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", data[:10])
        elif kind == b"IDAT":
            idat += data
        pos += 12 + length
    bpp = 4 if ctype == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    colours = set()
    i = 0
    for _ in range(height):
        f = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        for x in range(0, stride, bpp * 7):
            colours.add(bytes(line[x:x + 3]))
        prev = line
        if len(colours) > 1000:
            break
    return len(colours)


# ---------------------------------------------------------------- the test

def dead(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def main():
    # The splash page probes the fixed ports 4688 and 4689; the run needs them to itself.
    checks = CheckServers()
    if not checks.start():
        print("ports 4688 and 4689 are in use; skipping")
        return 77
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
    xvfb, display = start_xvfb(tmp)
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

    xvfb, display = start_xvfb(tmp)
    # Nothing listens at the update endpoint: the front-end's update check stays on this machine.
    env = app_env(display, home, resources, probe.port, 100, "https://127.0.0.1:9/latest.json")
    env["ZEPHRANOX_STOP_WAIT_MS"] = "300"
    driver_log = open(os.path.join(tmp, "driver.log"), "w")
    driver = Driver(env, tmp, driver_log)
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
        check(out[1] == "PTY session closed", "end of the shell reported: %r" % out[1])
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
        foreign.kill()
        foreign.wait()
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
        xvfb.terminate()
        xvfb.wait()
        for p in (os.path.join(rec, n) for n in ("orchestrator.pid", "operator.pid", "orchestrator.child")):
            try:
                os.kill(int(open(p).read()), 9)
            except Exception:
                pass
    return finish(tmp, log_text())


def finish(tmp, app_log, logs=()):
    """Prints the outcome; on failure keeps `tmp` and shows the app's log and `logs`."""
    if FAILURES:
        print("app log:\n" + app_log[-6000:])
        for path in logs:
            try:
                print(os.path.basename(path) + ":\n" + open(path).read()[-3000:])
            except FileNotFoundError:
                pass
        print("kept", tmp)
        print("%d passed, %d failed" % (PASSED[0], len(FAILURES)))
        return 1
    if not os.environ.get("ZX_KEEP_TEST_DIR"):
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d passed, %d failed" % (PASSED[0], len(FAILURES)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
