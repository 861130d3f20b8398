"""What the desktop's Python tests and benchmarks share: the outcome report, bounded waits, free
ports, a private X server and its pointer, the application's environment, the WebDriver client, the loopback
servers and stand-in companions of the application runs, the splash window's colours and the
PNG reader.

The scripts find this module through their own folder:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
"""
import ctypes
import ctypes.util
import http.server
import json
import base64
import os
import platform
import re
import select
import shutil
import socket
import struct
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# ---------------------------------------------------------------- outcome

FAILURES = []
PASSED = [0]


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)
    else:
        PASSED[0] += 1
        print("ok:", what, flush=True)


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


# ---------------------------------------------------------------- waits, ports, files, processes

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


def listener_pid(port):
    """The process that listens on the loopback TCP port, on either family, or None."""
    inodes = set()
    want = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in read_text(table).splitlines()[1:]:
            f = line.split()
            if f[1].endswith(want) and f[3] == "0A":
                inodes.add(f[9])
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    return int(pid)
        except OSError:
            continue
    return None


def dead(pid):
    """Whether the process is gone or a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] == "Z"
    except FileNotFoundError:
        return True


# ---------------------------------------------------------------- X server

def start_xvfb(log=None):
    """A private X server on a display that Xvfb picks itself: (process, display name). Its error
    output goes to the file `log` when given. It never resets: by default an X server resets when
    its last client leaves, and a client that connects meanwhile (the next start of a test) is
    refused."""
    r, w = os.pipe()
    err = open(log, "w") if log else subprocess.DEVNULL
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                             "-noreset"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=err)
    os.close(w)
    if log:
        err.close()
    out = b""
    deadline = time.monotonic() + 20
    try:
        while not out.endswith(b"\n"):
            left = deadline - time.monotonic()
            chunk = os.read(r, 64) if left > 0 and select.select([r], [], [], left)[0] else b""
            if not chunk:
                proc.kill()
                proc.wait()
                raise RuntimeError("Xvfb did not report a display")
            out += chunk
    finally:
        os.close(r)
    return proc, ":" + out.decode().strip()


# ---------------------------------------------------------------- the application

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


def user_env(display, home, resources):
    """The environment of a start as users see it: no automation, the product's own head starts,
    and nothing reached off this machine."""
    env = app_env(display, home, resources, 1, 0, "https://127.0.0.1:9/latest.json")
    del env["ZEPHRANOX_COMPANION_WAIT_MS"]
    del env["ZEPHRANOX_AUTOMATION"]
    return env


class UserStart:
    """One start of the application `app` as users see it, watched from the X server of `env`
    from before the start: `mapped` is (window, time) of the splash window's map, or None when
    it did not come within a minute. Use it in a `with` block; its end stops the application
    (SIGTERM, so that its exit clean-up runs; SIGKILL when it lingers)."""

    def __init__(self, app, env, out=subprocess.DEVNULL):
        import xwatch  # noqa: E402 - in desktop/test/shell, beside the scripts that use this
        self.screen = xwatch.Display(env["DISPLAY"])
        self.start = time.monotonic()
        self.proc = subprocess.Popen([app], env=env, stdout=out, stderr=subprocess.STDOUT)
        self.mapped = self.screen.next_map(60, size=SPLASH_SIZE)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.screen.close()
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------- the X server's pointer

class Pointer:
    """The X server's own pointer and wheel (XTest), as a user's mouse moves them."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.dpy = ctypes.c_void_p(self.x11.XOpenDisplay(display.encode()))

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), ctypes.c_ulong(0))
        self.x11.XFlush(self.dpy)

    def click(self, button, count=1):
        """`count` presses of the X button `button` (1 left, 2 middle, 3 right) where it is."""
        for _ in range(count):
            self.xtst.XTestFakeButtonEvent(self.dpy, button, 1, ctypes.c_ulong(0))
            self.xtst.XTestFakeButtonEvent(self.dpy, button, 0, ctypes.c_ulong(0))
        self.x11.XFlush(self.dpy)

    def key(self, name):
        """A press and release of the key with the X key name `name` ("Escape")."""
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        code = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, ctypes.c_ulong(0))
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, ctypes.c_ulong(0))
        self.x11.XFlush(self.dpy)

    def wheel(self, up):
        button = 4 if up else 5
        self.xtst.XTestFakeButtonEvent(self.dpy, button, 1, ctypes.c_ulong(0))
        self.xtst.XTestFakeButtonEvent(self.dpy, button, 0, ctypes.c_ulong(0))
        self.x11.XFlush(self.dpy)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


# ---------------------------------------------------------------- WebDriver

class WebDriverError(Exception):
    """An answer of the driver with an HTTP error status; `body` holds the answer as it came."""

    def __init__(self, method, path, code, body):
        super().__init__(f"{method} {path}: {code} {body.decode(errors='replace')}")
        self.body = body


class WebDriver:
    """WebKitWebDriver on a free loopback port (another port when that one was taken meanwhile),
    and the requests of its session."""

    TIMEOUT = 30  # seconds for one request

    def __init__(self, env, cwd=None, log=subprocess.DEVNULL):
        for _ in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=env, cwd=cwd,
                                         stdout=log, stderr=log)
            # A driver that lost the race for its port ends at once.
            if wait_until(lambda: self.proc.poll() is not None or self._ready(), timeout=10) and \
                    self.proc.poll() is None:
                break
            self.proc.kill()
            self.proc.wait()
        else:
            raise RuntimeError("WebKitWebDriver did not start")
        self.session = None
        self.capabilities = {}

    def _ready(self):
        try:
            return self.request("GET", "/status", timeout=2)["value"]["ready"]
        except Exception:  # noqa: BLE001 - not up yet
            return False

    def request(self, method, path, body=None, timeout=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout or self.TIMEOUT) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            raise WebDriverError(method, path, e.code, e.read())

    def start(self, binary, timeouts):
        """A session on the program `binary`, with the session's `timeouts`."""
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        value = self.request("POST", "/session", caps, timeout=60)["value"]
        self.session = value["sessionId"]
        self.capabilities = value.get("capabilities", {})
        self.request("POST", "/session/%s/timeouts" % self.session, timeouts)

    def end_session(self):
        if self.session:
            try:
                self.request("DELETE", "/session/%s" % self.session)
            finally:
                self.session = None

    def close(self):
        """Ends the session, if one is left, and the driver."""
        try:
            self.end_session()
        except (WebDriverError, OSError):
            pass
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Driver(WebDriver):
    """The driver of the real application: answers come back as the driver sent them, errors
    included, and commands are invoked from the page."""

    def req(self, method, path, body=None, timeout=30):
        try:
            return self.request(method, path, body, timeout)
        except WebDriverError as e:
            return json.loads(e.body or b"null")

    def get(self, path):
        return self.req("GET", path)

    def start(self, binary):
        super().start(binary, {"pageLoad": 10000, "script": 20000, "implicit": 0})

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
        self.close()


# ---------------------------------------------------------------- loopback servers

class StaticPages(http.server.ThreadingHTTPServer):
    """Serves fixed pages (path: HTML text) on a loopback port of its own, from a thread of its
    own; other paths are not found."""

    daemon_threads = True

    def __init__(self, pages):
        self.pages = pages
        super().__init__(("127.0.0.1", 0), _StaticPage)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class _StaticPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.server.pages.get(self.path)
        if body is None:
            self.send_response(404)
            self.end_headers()
            return
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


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
    page looks for them. Bound before the application starts; start() is false when a port is
    taken (the run then fails, and nothing that listens there is touched)."""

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
                    # The application's own look at who holds the service's port, at its start,
                    # is no check of the splash page's.
                    if self.headers.get("User-Agent") != "zephranox":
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
    """The stand-in companions on `ports` (the service's, the orchestrator's), recording into
    `rec`: the folder to hand to the application as its resources."""
    root = os.path.join(tmp, "resources")
    for name, port in (("orchestrator", ports[1]), ("operator", ports[0])):
        on_term = ON_TERM[name].format(name=name, rec=rec)
        write_companion(root, name, STANDIN.format(name=name, rec=rec, port=port, on_term=on_term))
    return root


# ---------------------------------------------------------------- the splash window

SPLASH_SIZE = (600, 360)
# The splash page's picture has hundreds of colours; its background with the name and the
# loader has a few dozen at most.
PICTURE_COLOURS = 100


def page_background():
    """The splash page's body background colour, from its source, as (r, g, b)."""
    with open(os.path.join(ROOT, "frontend", "splashscreen.html")) as f:
        css = f.read()
    body = re.search(r"\bbody\s*\{[^}]*?background-color:\s*#([0-9a-fA-F]{6})", css)
    assert body, "no body background colour in splashscreen.html"
    h = body.group(1)
    return tuple(int(h[i:i + 2], 16) for i in (0, 2, 4))


def near(a, b, tolerance=2):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def edges(frame):
    """Samples along the frame's border, where the page shows its background until the
    picture is drawn (the name and the loader sit in the middle)."""
    w, h = frame.width, frame.height
    points = [(x, y) for x in range(2, w - 2, 37) for y in (2, h - 3)]
    points += [(x, y) for y in range(2, h - 2, 29) for x in (2, w - 3)]
    return [frame.pixel(x, y) for x, y in points]


# ---------------------------------------------------------------- PNG

def png_image(png):
    """Reads an 8-bit RGB or RGBA PNG, as screenshots come: (width, height, channels, rows), where
    `rows` yields each row's bytes, unfiltered, from the top (so a reader may stop early)."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width, height, channels = 8, b"", 0, 0, 0
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color = struct.unpack(">IIBB", data[:10])
            assert depth == 8 and color in (2, 6), f"unexpected PNG format {depth}/{color}"
            channels = 3 if color == 2 else 4
        elif kind == b"IDAT":
            idat += data
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels

    def rows():
        prev = bytearray(stride)
        for y in range(height):
            f = raw[y * (stride + 1)]
            line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b = prev[i]
                c = prev[i - channels] if i >= channels else 0
                if f == 1:
                    line[i] = (line[i] + a) & 255
                elif f == 2:
                    line[i] = (line[i] + b) & 255
                elif f == 3:
                    line[i] = (line[i] + (a + b) // 2) & 255
                elif f == 4:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            yield bytes(line)
            prev = line

    return width, height, channels, rows()


def png_distinct_colours(png):
    """The distinct colours of every 7th pixel of each row (counting stops past 1000)."""
    width, _, channels, rows = png_image(png)
    colours = set()
    for line in rows:
        for x in range(0, width * channels, channels * 7):
            colours.add(line[x:x + 3])
        if len(colours) > 1000:
            break
    return len(colours)


def save_screenshot(driver, folders, name):
    """The page's screenshot once it has drawn, written as `name` into each of `folders` that is
    set; returns the PNG."""
    driver.async_script("const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(d));")
    png = base64.b64decode(driver.get("/session/%s/screenshot" % driver.session)["value"])
    for folder in filter(None, folders):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(png)
    return png
