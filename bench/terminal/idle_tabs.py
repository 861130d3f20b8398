#!/usr/bin/env python3
"""The desktop application's CPU use with four idle terminal tabs (each polled every 10 ms).

Starts the real application under Xvfb with stand-in companions, reads the CPU time of the
application and of its web processes over 10 s with the page alone, then again with the terminal
panel open on four terminal tabs (ZX_IDLE_TABS changes the number). Prints figures only; it
never fails on a time.
Usage: idle_tabs.py <path of the zephranox executable>
"""
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "desktop", "test"))
from zxtest import (CheckServers, Driver, ProbeServer, app_env, free_port, make_companions,  # noqa: E402
                    read_text, start_xvfb, wait_until)

APP = os.path.abspath(sys.argv[1])
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except (OSError, IndexError, ValueError):
        return 0.0


def descendants(pid):
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid=,comm="], capture_output=True, text=True).stdout
    rows = [l.split(None, 2) for l in out.splitlines() if l.strip()]
    found, frontier = [], [pid]
    while frontier:
        p = frontier.pop()
        for pid_s, ppid_s, comm in rows:
            if int(ppid_s) == p:
                found.append((int(pid_s), comm.strip()))
                frontier.append(int(pid_s))
    return found


def measure(procs, what, seconds=10):
    before = {p: cpu_seconds(p) for p, _ in procs}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    print("CPU with %s, over %.0f s (share of one core):" % (what, elapsed))
    total = 0.0
    for p, comm in procs:
        share = (cpu_seconds(p) - before[p]) / elapsed * 100
        total += share
        print("  %-22s %5.1f%%" % (comm, share))
    print("  %-22s %5.1f%%" % ("total", total))


def main():
    checks = CheckServers()
    if not checks.start():
        print("idle-tabs: ports 4688 and 4689 are in use; skipped")
        return 0
    tmp = tempfile.mkdtemp(prefix="zx-idle-tabs-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    rec = os.path.join(tmp, "records")
    os.makedirs(rec)
    resources = make_companions(tmp, rec, [free_port(), free_port()])
    probe = ProbeServer()
    xvfb, display = start_xvfb(os.path.join(tmp, "xvfb.log"))
    env = app_env(display, home, resources, probe.port, 100, "https://127.0.0.1:9/latest.json")
    driver = Driver(env, tmp, open(os.path.join(tmp, "driver.log"), "w"))
    app_log = os.path.join(home, ".local", "state", "com.zephranox.desktop", "zephranox.log")
    try:
        driver.start(APP)
        wait_until(lambda: "Application initialization complete" in read_text(app_log), timeout=40)
        ok, version = driver.invoke("plugin:app|version")
        driver.script("localStorage.setItem('theme_set', 'true');"
                      "localStorage.setItem(arguments[0] + '.featured_update_shown', 'true');"
                      "window.__zxOldPage = true; location.hash = '#/dashboard'; location.reload();", version)
        wait_until(lambda: driver.script("return !window.__zxOldPage && document.readyState === 'complete';"), timeout=20)
        app = [p for p, comm in descendants(driver.proc.pid) if comm.startswith("zephranox")]
        if not app:
            print("idle-tabs: the application process was not found")
            return 0
        procs = [(app[0], "zephranox")] + [(p, c) for p, c in descendants(app[0]) if "Web" in c]
        time.sleep(3)
        measure(procs, "no terminal tab (the page alone)")
        driver.script("document.querySelector('button[title^=\"Toggle Terminal\"]').click();")
        tabs = "return document.querySelectorAll('[data-terminal-panel] [role=\"tab\"]').length;"
        wait_until(lambda: driver.script(tabs) == 1, timeout=20)
        for n in range(2, int(os.environ.get("ZX_IDLE_TABS", "4")) + 1):
            driver.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 't', ctrlKey: true}));")
            wait_until(lambda: driver.script(tabs) == n, timeout=20)
        time.sleep(3)  # settle after the tabs' start
        measure(procs, "%d idle terminal tabs" % driver.script(tabs))
    finally:
        driver.stop()
        xvfb.terminate()
        probe.down()
        checks.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
