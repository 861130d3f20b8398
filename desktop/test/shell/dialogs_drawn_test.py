#!/usr/bin/env python3
"""The app's secondary windows (the file chooser, a select's popup, the terminal's menu) drawn on
the screen, in the real desktop application under Xvfb, from its second start on.

A first start as users start it leaves the X server's cache of GL visuals on the root window
(GDK_VISUALS, a GLX visual other than the screen's own); when it did not, another visual of the
screen is cached in its place. Then, on the same X server, the application starts under each of
the hardware-acceleration policies "never" and "always", and at GDK_SCALE=2. In each start the
file chooser opens (the dialog plugin's; under automation a page's file input gets none), a click
on a select opens its popup and a right-click on the terminal (at GDK_SCALE=2, whose panel is
below the screen, on the title bar) opens its menu, the clicks by the X server's
own pointer. Each window must be on the screen's own visual and drawn, its pixels grabbed from
the X server: not black. The cache that the other programs read is still there after each start.
Under "always" the web processes paint their tiles on the CPU when the machine has no GPU, and
through the GPU when it has one.

Usage: dialogs_drawn_test.py <path of the zephranox executable>
The splash page probes the fixed ports 4688 and 4689, so CTest runs it in a network namespace
of its own (desktop/test/private_network.sh); everything else binds port 0.
"""
import os
import re
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import xwatch  # noqa: E402
from zxtest import (FAILURES, CheckServers, Driver, Pointer, UserStart, app_env, check, finish,  # noqa: E402
                    free_port, make_companions, read_text, start_xvfb, user_env, wait_until)

APP = os.path.abspath(sys.argv[1])
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
LOG = os.path.join(".local", "state", "com.zephranox.desktop", "zephranox.log")
# The start configurations: the policy, GDK_SCALE (None: unset), and WAYLAND_DISPLAY (None: unset;
# a name with no compositor behind it, as a variable left over from another session carries it).
STARTS = [("never", None, None), ("always", None, None), ("never", "2", None), ("never", None, "wayland-0")]
# A listener of the account nobody: the start that finds it can only show its error dialog.
NOBODY_LISTENER = """import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 4688))
s.listen(4)
print('up', flush=True)
while True:
    s.accept()[0].close()
"""
BLACK = 24  # a channel at or below this is black


def root_cache(display):
    """The root window's GDK_VISUALS as text ("951, 1264"), or None."""
    out = subprocess.run(["xprop", "-display", display, "-root", "GDK_VISUALS"], capture_output=True,
                         text=True).stdout
    m = re.search(r"=\s*(.+)$", out.strip())
    return m.group(1) if m else None


def other_visual(display, own):
    """A TrueColor visual of depth 24 other than the screen's own, from xdpyinfo."""
    out = subprocess.run(["xdpyinfo", "-display", display], capture_output=True, text=True).stdout
    for m in re.finditer(r"visual id:\s+(0x[0-9a-f]+)\s+class:\s+TrueColor\s+depth:\s+24 planes", out):
        if int(m.group(1), 16) != own:
            return int(m.group(1), 16)
    return None


def drawn(frame, part=False):
    """Whether the pixels show a drawn window: not black, and more than a plain fill. Of a window
    larger than the screen only a `part` is seen, which may be one blank area: not black then."""
    if frame is None:
        return False
    colours = frame.colours(step=5)
    black = sum(1 for y in range(0, frame.height, 5) for x in range(0, frame.width, 5)
                if max(frame.pixel(x, y)) <= BLACK)
    samples = len(range(0, frame.height, 5)) * len(range(0, frame.width, 5))
    return (part or len(colours) >= 3) and black < samples / 2


class Screen:
    def __init__(self, display):
        self.x = xwatch.Display(display)
        self.pointer = Pointer(display)

    def skip_pending(self):
        while self.x.next_map(0):
            pass

    def popup(self, open_it):
        """The first window of some size mapped after open_it(): (window, visual, drawn)."""
        self.skip_pending()
        open_it()
        while True:
            mapped = self.x.next_map(20)
            if not mapped:
                return None, None, False
            size = self.x.size(mapped[0]) or (0, 0)
            if size[0] >= 40 and size[1] >= 40:
                break
        window = mapped[0]
        shown = wait_until(lambda: drawn(self.x.grab_visible(window), self.larger_than_screen(window)),
                           timeout=20, step=0.2)
        return window, self.x.visual(window), shown

    def larger_than_screen(self, window):
        # At GDK_SCALE=2 the file chooser can be.
        size, screen = self.x.size(window), self.x.size(self.x.root)
        return bool(size and screen and (size[0] > screen[0] or size[1] > screen[1]))

    def click_at(self, x, y, button=1):
        self.pointer.move(x, y)
        self.pointer.click(button)

    def close(self):
        self.pointer.close()
        self.x.close()


def element(driver, finder):
    el = driver.script(finder)
    return el[ELEMENT] if isinstance(el, dict) and ELEMENT in el else None


def on_screen(driver, screen, main, finder):
    """The screen point of the middle of the element that `finder` returns, or None."""
    box = driver.script("const e = (() => {" + finder + "})(); if (!e) return null;"
                        "const r = e.getBoundingClientRect(); const d = window.devicePixelRatio;"
                        "return [(r.left + r.width / 2) * d, (r.top + r.height / 2) * d];")
    if not box:
        return None
    x0, y0 = screen.x.origin(main)
    return int(x0 + box[0]), int(y0 + box[1])


def main_window(display):
    """The largest top-level window named Zephranox."""
    out = subprocess.run(["xwininfo", "-display", display, "-root", "-children"], capture_output=True,
                         text=True).stdout
    best = None
    for m in re.finditer(r"(0x[0-9a-f]+) \"Zephranox\".*?(\d+)x(\d+)\+", out):
        area = int(m.group(2)) * int(m.group(3))
        if not best or area > best[0]:
            best = (area, int(m.group(1), 16))
    return best[1] if best else None


SELECT = "return document.getElementById('zx-drawn-select');"
TERMINAL = "return document.querySelector('[data-terminal-panel] .xterm-screen');"
TITLE = "return document.querySelector('header[data-zx-drag-region]');"


def web_processes(pid):
    """The web processes below `pid`."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                todo.extend(int(c) for c in f.read().split())
            with open("/proc/%d/comm" % p) as f:
                if f.read().strip() == "WebKitWebProces":
                    out.append(p)
        except OSError:
            pass
    return out


def web_environ(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return dict(e.split("=", 1) for e in f.read().decode(errors="replace").split("\0") if "=" in e)
    except OSError:
        return {}


def one_start(display, env, screen, policy, scale, wayland):
    what = "policy %s%s%s" % (policy, ", GDK_SCALE=%s" % scale if scale else "",
                              ", WAYLAND_DISPLAY=%s" % wayland if wayland else "")
    env = dict(env, ZEPHRANOX_HARDWARE_ACCELERATION=policy)
    if scale:
        env["GDK_SCALE"] = scale
    if wayland:
        # As a user's session has it: no backend named, the toolkit chooses.
        env["WAYLAND_DISPLAY"] = wayland
        env.pop("GDK_BACKEND", None)
    own = screen.x.screen_visual()
    before = root_cache(display)
    starts = read_text(os.path.join(env["HOME"], LOG)).count("Application initialization complete")
    driver = Driver(env, env["TMPDIR"], open(os.path.join(env["TMPDIR"], "driver-%s-%s-%s.log" % (policy, scale, wayland)),
                                             "w"))
    try:
        driver.start(APP)
        check(wait_until(lambda: read_text(os.path.join(env["HOME"], LOG)).count(
            "Application initialization complete") > starts, timeout=40), "%s: the splash handed over to main" % what)
        ok, version = driver.invoke("plugin:app|version")
        driver.script("localStorage.setItem('theme_set', 'true');"
                      "localStorage.setItem(arguments[0] + '.featured_update_shown', 'true');"
                      "window.__zxOldPage = true; location.hash = '#/'; location.reload();", version)
        check(wait_until(lambda: driver.script("return !window.__zxOldPage && document.readyState === 'complete';"),
                         timeout=20), "%s: main reloaded past the first start's dialogs" % what)
        if policy == "always":
            # Compositing without a GPU: the web processes paint their tiles with Skia's CPU
            # painter, not through the software GL renderer.
            gpu = any(n.startswith("renderD") for n in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))
            painters = [web_environ(p).get("WEBKIT_SKIA_ENABLE_CPU_RENDERING") for p in web_processes(driver.proc.pid)]
            check(painters and all((v == "1") != gpu for v in painters),
                  "%s: the web processes paint on the CPU exactly when there is no GPU (%r, GPU: %s)"
                  % (what, painters, gpu))
        main = wait_until(lambda: main_window(display), timeout=10)
        check(main and screen.x.visual(main) == own, "%s: main is on the screen's own visual (%r, the screen's %r)"
              % (what, main and screen.x.visual(main), own))

        # -- the file chooser (under automation a page's file input gets no chooser, the driver
        # answers for it: the page asks the dialog plugin, as its saves and exports do)
        window, visual, shown = screen.popup(lambda: driver.script(
            "window.__ZX__.core.invoke('plugin:dialog|open', {options: {title: 'Select Files'}}); return true;"))
        check(window, "%s: the file chooser opened" % what)
        check(visual == own, "%s: the file chooser is on the screen's own visual (%r)" % (what, visual))
        check(shown, "%s: the file chooser is drawn, not black" % what)
        screen.pointer.key("Escape")
        check(wait_until(lambda: screen.x.size(window) is None, timeout=10), "%s: Escape closed the chooser" % what)

        # -- a select's popup
        driver.script("document.body.insertAdjacentHTML('beforeend', '<select id=\"zx-drawn-select\" "
                      "style=\"position:fixed;left:40px;top:120px;z-index:2147483647\">"
                      "<option>first</option><option>second</option><option>third</option></select>');")
        at = on_screen(driver, screen, main, SELECT)
        window, visual, shown = screen.popup(lambda: screen.click_at(*at))
        check(window, "%s: the select opened its popup" % what)
        check(visual == own, "%s: the select's popup is on the screen's own visual (%r)" % (what, visual))
        check(shown, "%s: the select's popup is drawn, not black" % what)
        screen.pointer.key("Escape")

        # -- the terminal's menu (at GDK_SCALE=2 the panel is below the screen: the page's menu)
        if scale:
            target = TITLE
        else:
            driver.script("const b = document.querySelector('button[title^=\"Toggle Terminal\"]'); if (b) b.click();")
            check(wait_until(lambda: element(driver, TERMINAL), timeout=20), "%s: the terminal panel opened" % what)
            target = TERMINAL
        at = on_screen(driver, screen, main, target)
        window, visual, shown = screen.popup(lambda: at and screen.click_at(*at, button=3))
        check(window, "%s: the right-click opened the menu" % what)
        check(visual == own, "%s: the menu is on the screen's own visual (%r)" % (what, visual))
        check(shown, "%s: the menu is drawn, not black" % what)
        screen.pointer.key("Escape")
    finally:
        driver.stop()
    check(root_cache(display) == before, "%s: the X server's cache is put back for the other programs (%r, was %r)"
          % (what, root_cache(display), before))


def start_error(display, env, screen):
    """The dialog of a start that cannot go on (another account on the service's port) is drawn
    on the screen's own visual, as the app's windows are."""
    import pwd
    nobody = pwd.getpwnam("nobody")

    def drop():
        os.setgroups([])
        os.setgid(nobody.pw_gid)
        os.setuid(nobody.pw_uid)

    stranger = subprocess.Popen(["/usr/bin/python3", "-c", NOBODY_LISTENER], preexec_fn=drop, cwd="/",
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    proc = None
    try:
        check(stranger.stdout.readline().strip() == "up", "nobody listens on 4688")
        before = root_cache(display)
        own = screen.x.screen_visual()
        window, visual, shown = [None] * 3

        def start():
            nonlocal proc
            proc = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        window, visual, shown = screen.popup(start)
        check(window, "the start error shows in a window")
        check(visual == own, "the start error's window is on the screen's own visual (%r, the screen's %r)"
              % (visual, own))
        check(shown, "the start error's window is drawn, not black")
        check(root_cache(display) == before, "the X server's cache is put back while the dialog shows (%r, was %r)"
              % (root_cache(display), before))
    finally:
        if proc:
            proc.terminate()
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        stranger.kill()
        stranger.wait()


def run():
    tmp = tempfile.mkdtemp(prefix="zx-dialogs-drawn-")
    home = os.path.join(tmp, "home")
    rec = os.path.join(tmp, "records")
    os.makedirs(home)
    os.makedirs(rec)
    resources = make_companions(tmp, rec, [free_port(), free_port()])
    xvfb, display = start_xvfb(os.path.join(tmp, "xvfb.log"))
    checks = CheckServers()
    screen = Screen(display)
    try:
        check(checks.start(), "the splash page's check ports are ours")
        # -- the first start, as users start it: its web process caches the GL visuals
        first = user_env(display, home, resources)
        first["TMPDIR"] = tmp  # its instance socket: no other run's instance takes the start over
        with UserStart(APP, first) as start:
            check(start.mapped, "the first start showed its splash")
            check(wait_until(lambda: "Application initialization complete" in read_text(os.path.join(home, LOG)),
                             timeout=40), "the first start handed over to main")
        own = screen.x.screen_visual()
        cache = root_cache(display)
        if not cache or int(cache.split(",")[0], 0) == own:
            other = other_visual(display, own)
            subprocess.run(["xprop", "-display", display, "-root", "-f", "GDK_VISUALS", "32i", "-set", "GDK_VISUALS",
                            "%d,0" % other], check=True)
            print("the first start cached %r; cached visual 0x%x in its place" % (cache, other))
        check(root_cache(display) and int(root_cache(display).split(",")[0], 0) != own,
              "the root window caches a visual other than the screen's own (%r)" % root_cache(display))

        env = app_env(display, home, resources, 1, 100, "https://127.0.0.1:9/latest.json")
        env["TMPDIR"] = tmp
        for policy, scale, wayland in STARTS:
            one_start(display, env, screen, policy, scale, wayland)
        # The check ports are given up: the stranger takes the service's.
        checks.stop()
        start_error(display, env, screen)
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        screen.close()
        checks.stop()
        xvfb.terminate()
        xvfb.wait()
    return finish(tmp, read_text(os.path.join(home, LOG)))


if __name__ == "__main__":
    sys.exit(run())
