#!/usr/bin/env python3
"""The Debian package, as a user installs and starts it.

Builds the package from the built tree (scripts/package.sh), unpacks it into a scratch root
with `dpkg-deb -x` and checks its layout, its desktop entry (desktop-file-validate), its
AppStream data (appstreamcli validate --no-net), lintian's verdict and that apt resolves its
dependencies on this machine. Then it starts the unpacked app under Xvfb as users get it, with
no companion layout of the test's own: the service must start from the unpacked folder and the
main page must list the kubeconfig's contexts; the installed app writes no link handler of its
own into the user's folder; its window carries the entry's StartupWMClass. Then a
"zephranox:" link opened with xdg-open (under openbox, with XDG_DATA_DIRS pointing into the
scratch root) reaches the running instance, and a second start from the menu while the window
is minimised brings it back.

Usage: package_test.py <build dir> <scripts/package.sh>
The page reaches the service on the fixed port 4688, so CTest runs it in a network namespace
of its own (desktop/test/private_network.sh).
"""
import ctypes
import ctypes.util
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from zxtest import (FAILURES, Driver, ProbeServer, app_env, check, dead, finish, free_port,  # noqa: E402
                    listener_pid, read_text, start_xvfb, wait_until)
from home_smoke_test import CARD_NAMES, kubeconfig, smoke_main, start_fake_apiserver  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
PACKAGE_SH = os.path.abspath(sys.argv[2])
APP_ID = "com.zephranox.desktop"
ARCH = os.uname().machine
OPERATOR_NAME = "zephranox-operator-%s-unknown-linux-gnu" % ARCH
LINK = "zephranox://open?cluster=dev-cluster"


def run_tool(args, **kw):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    return r.returncode, r.stdout


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def control_fields(deb):
    _, out = run_tool(["dpkg-deb", "-f", deb])
    fields = {}
    for line in out.splitlines():
        if ":" in line and not line.startswith(" "):
            k, v = line.split(":", 1)
            fields[k] = v.strip()
    return fields


def check_layout(root, deb):
    lib = os.path.join(root, "usr/lib/zephranox")
    app = os.path.join(lib, "zephranox")
    operator = os.path.join(lib, "bin/operator", OPERATOR_NAME)
    for path in (app, operator):
        check(os.path.isfile(path) and os.access(path, os.X_OK), "%s is an executable" % os.path.relpath(path, root))
    for link, target in (("usr/bin/zephranox", app), ("usr/bin/zephranox-operator", operator)):
        path = os.path.join(root, link)
        check(os.path.islink(path) and not os.readlink(path).startswith("/") and
              os.path.realpath(path) == os.path.realpath(target),
              "/%s links to /%s" % (link, os.path.relpath(target, root)))
    check(not os.path.exists(os.path.join(lib, "bin/orchestrator")), "the orchestrator is not in the package")
    entry = read_text(os.path.join(root, "usr/share/applications", APP_ID + ".desktop"))
    for line in ("Exec=zephranox %U", "MimeType=x-scheme-handler/zephranox;", "Categories=Development;",
                 "StartupWMClass=" + APP_ID, "Icon=" + APP_ID):
        check(line in entry.splitlines(), "the desktop entry has %s" % line)
    icons = os.path.join(root, "usr/share/icons/hicolor")
    check(os.path.isfile(os.path.join(icons, "scalable/apps", APP_ID + ".svg")), "the scalable icon")
    for size in (32, 64, 128, 256):
        got = png_size(os.path.join(icons, "%dx%d/apps" % (size, size), APP_ID + ".png"))
        check(got == (size, size), "the %d px icon is %r" % (size, got))
    check(os.path.isfile(os.path.join(root, "usr/share/metainfo", APP_ID + ".metainfo.xml")), "the AppStream data")
    fields = control_fields(deb)
    check("libc6" in fields.get("Depends", "") and "libwebkit2gtk-4.1-0" in fields.get("Depends", ""),
          "dependencies from the binaries: %s" % fields.get("Depends"))
    check(fields.get("Suggests") == "kubectl, helm", "kubectl and helm are suggested")
    scripts = [n for n in ("preinst", "postinst", "prerm", "postrm")
               if run_tool(["dpkg-deb", "--info", deb, n])[0] == 0]
    check(not scripts, "no maintainer scripts (Debian's triggers do their work): %r" % scripts)


def check_tools(root, deb):
    rc, out = run_tool(["desktop-file-validate", os.path.join(root, "usr/share/applications", APP_ID + ".desktop")])
    check(rc == 0 and not out.strip(), "desktop-file-validate passes: %s" % out.strip())
    rc, out = run_tool(["appstreamcli", "validate", "--no-net",
                        os.path.join(root, "usr/share/metainfo", APP_ID + ".metainfo.xml")])
    check(rc == 0, "appstreamcli validate passes: %s" % out.strip()[-400:])
    rc, out = run_tool(["lintian", "--no-tag-display-limit", deb])
    errors = [l for l in out.splitlines() if l.startswith("E:")]
    check(not errors, "lintian reports no error: %r" % errors)
    rc, out = run_tool(["apt-get", "install", "--simulate", "-q", deb])
    check(rc == 0 and "Inst zephranox" in out, "apt resolves the package's dependencies: %s" % out[-400:])


def client_windows(display):
    """(id, WM_CLASS) of every window that the window manager lists."""
    _, out = run_tool(["xprop", "-display", display, "-root", "_NET_CLIENT_LIST"])
    ids = [w.strip() for w in out.split("#", 1)[-1].split(",")] if "#" in out else []
    return [(w, run_tool(["xprop", "-display", display, "-id", w, "WM_CLASS"])[1].strip()) for w in ids if w]


def wm_state(display, window):
    return run_tool(["xprop", "-display", display, "-id", window, "WM_STATE"])[1]


def iconify(display, window):
    """Minimises the window as a user does, through the window manager."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XIconifyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
    x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    try:
        return x11.XIconifyWindow(dpy, int(window, 16), x11.XDefaultScreen(dpy)) != 0
    finally:
        x11.XFlush(dpy)
        x11.XCloseDisplay(dpy)


def listener_exe(port):
    """The executable of the process that listens on the loopback TCP port, or None."""
    pid = listener_pid(port)
    return os.path.realpath("/proc/%d/exe" % pid) if pid else None


def run():
    tmp = tempfile.mkdtemp(prefix="zx-package-")
    root = os.path.join(tmp, "root")
    home = os.path.join(tmp, "home")
    os.makedirs(os.path.join(home, ".kube"))
    apiserver = xvfb = wm = driver = probe = service = None
    log_dir = os.path.join(home, ".local", "state", APP_ID)
    try:
        rc, out = run_tool(["bash", PACKAGE_SH, BUILD])
        deb = out.strip().splitlines()[-1] if rc == 0 and out.strip() else ""
        check(rc == 0 and deb.endswith("_amd64.deb") and os.path.isfile(deb), "make package built %s" % out[-400:])
        if FAILURES:
            return
        check(run_tool(["dpkg-deb", "-x", deb, root])[0] == 0, "the package unpacks")
        check_layout(root, deb)
        check_tools(root, deb)

        apiserver, api_url = start_fake_apiserver(tmp)
        config = os.path.join(home, ".kube", "config")
        with open(config, "w") as f:
            f.write(kubeconfig(api_url))
        os.chmod(config, 0o600)
        probe = ProbeServer()
        xvfb, display = start_xvfb(os.path.join(tmp, "xvfb.log"))
        wm = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=display), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        env = app_env(display, home, None, probe.port, 1000, "https://127.0.0.1:%d/latest.json" % free_port())
        del env["ZEPHRANOX_RESOURCES_DIR"]  # the companions come from the unpacked folder
        env["KUBECONFIG"] = config
        env["XDG_DATA_DIRS"] = os.path.join(root, "usr/share") + ":/usr/local/share:/usr/share"
        env["PATH"] = os.path.join(root, "usr/bin") + ":" + env.get("PATH", "/usr/bin:/bin")

        driver = Driver(env, tmp, open(os.path.join(tmp, "driver.log"), "w"))
        driver.start(os.path.join(root, "usr/bin/zephranox"))
        names = wait_until(lambda: driver.script(CARD_NAMES) or None, timeout=40)
        check(names and "dev-cluster" in names, "the main page lists the contexts: %r" % names)
        service = listener_pid(4688)
        exe = listener_exe(4688)
        check(exe == os.path.realpath(os.path.join(root, "usr/lib/zephranox/bin/operator", OPERATOR_NAME)),
              "the service runs from the unpacked folder: %s" % exe)
        check(not os.path.exists(os.path.join(home, ".local/share/applications/zephranox-handler.desktop")),
              "the installed app writes no link handler into the user's folder")
        # The splash window has the same class; it is gone once the main window is shown.
        check(wait_until(lambda: "Main window shown" in read_text(os.path.join(log_dir, "zephranox.log")),
                         timeout=20), "the main window is shown")
        def settled():
            ws = client_windows(display)
            mine = [w for w, c in ws if '"%s"' % APP_ID in c]
            return ws if len(mine) == 1 and "Normal" in wm_state(display, mine[0]) else None
        windows = wait_until(settled, timeout=10) or client_windows(display)
        ours = [w for w, c in windows if '"%s"' % APP_ID in c]
        check(len(ours) == 1, "the main window's class is the entry's StartupWMClass: %r" % windows)

        # The trigger of Debian's desktop-file-utils does this at install.
        check(run_tool(["update-desktop-database", os.path.join(root, "usr/share/applications")])[0] == 0,
              "the scheme's handler cache is made")
        open_env = {k: v for k, v in env.items() if not k.startswith("ZEPHRANOX_")}
        rc, out = run_tool(["xdg-open", LINK], env=open_env, timeout=60)
        check(rc == 0, "xdg-open hands the link over: %s" % out.strip())
        got = wait_until(lambda: (lambda r: r[0] == "ok" and r[1] and LINK in r[1])(
            driver.invoke("plugin:deep-link|get_current")), timeout=20)
        check(got, "the running instance has the link: %r" % (driver.invoke("plugin:deep-link|get_current"),))

        # Started again from the menu while it runs minimised, the app brings its window forward.
        if ours:
            check(iconify(display, ours[0]) and wait_until(lambda: "Iconic" in wm_state(display, ours[0]), timeout=10),
                  "the window is minimised")
            rc, out = run_tool(["zephranox"], env=open_env, timeout=60)
            check(rc == 0, "the second start hands over and ends: %s" % out.strip()[-400:])
            check(wait_until(lambda: "Normal" in wm_state(display, ours[0]), timeout=10),
                  "the window is restored: %s" % wm_state(display, ours[0]).strip())
    except Exception:  # noqa: BLE001 - any error fails the run with its trace
        FAILURES.append(traceback.format_exc())
        print(traceback.format_exc())
    finally:
        if driver:
            driver.stop()
        # The service ends with the app; the run ends it all the same when it did not.
        if service:
            check(wait_until(lambda: dead(service), timeout=20), "the service ended with the app")
            if not dead(service):
                os.kill(service, signal.SIGKILL)
        for p in (wm, xvfb):
            if p:
                p.terminate()
                p.wait()
        if apiserver:
            apiserver.stdin.close()
            apiserver.wait(10)
        if probe:
            probe.down()
    return finish(tmp, read_text(os.path.join(log_dir, "zephranox.log")),
                  [os.path.join(log_dir, n) for n in ("operator.log", "operator-error.log")])


if __name__ == "__main__":
    for tool in ("dpkg-deb", "lintian", "desktop-file-validate", "appstreamcli", "xdg-open", "openbox", "xprop",
                 "update-desktop-database"):
        if not shutil.which(tool):
            print("FAIL: %s is not installed (scripts/apt/package.txt lists it)" % tool)
            sys.exit(1)
    sys.exit(smoke_main(run))
