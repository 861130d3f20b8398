#!/usr/bin/env python3
"""Figures of the real desktop application under Xvfb (prints them, never fails on a time).

- start to splash: from the process start to the splash page's hand-over request, which it
  sends after its first two animation frames (the companions' head start set to 0 ms);
- resident memory of the application and all its web processes with "main" loaded, and
  with four browser panes open.
Each figure is the median of 5 runs.

Usage: bench_desktop.py <path of the zephranox executable>
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_test as t  # noqa: E402

RUNS = 5


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                todo.extend(int(c) for c in f.read().split())
        except FileNotFoundError:
            pass
    return out


def rss_kib(pids):
    """Resident and proportional set sizes summed over the processes, in KiB."""
    rss = pss = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except (FileNotFoundError, PermissionError):
            pass
    return rss, pss


def base_env(tmp, display):
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    # No companions, and nothing answers the probe or the update check.
    env = t.app_env(display, home, os.path.join(tmp, "none"), 1, 0, "https://127.0.0.1:9/latest.json")
    del env["ZEPHRANOX_AUTOMATION"]  # the start is timed as users see it
    return env


def start_to_splash(tmp, display):
    env = base_env(tmp, display)
    start = time.monotonic()
    proc = subprocess.Popen([t.APP], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    took = None
    for line in proc.stdout:
        if "Completing initialization..." in line:
            took = time.monotonic() - start
            break
    proc.terminate()
    proc.wait()
    return took


def memory(tmp, display, pages):
    env = base_env(tmp, display)
    env["ZEPHRANOX_AUTOMATION"] = "1"
    driver = t.Driver(env, tmp, subprocess.DEVNULL)
    try:
        driver.start(t.APP)
        app_pid = next(p for p in descendants(driver.proc.pid)
                       if open("/proc/%d/comm" % p).read().strip() == "zephranox")
        log = os.path.join(env["HOME"], ".local/state/com.zephranox.desktop/zephranox.log")
        # The splash page hands over after its checks (about 8 s when they answer, 27 s when not).
        t.wait_until(lambda: os.path.exists(log) and "Application initialization complete" in open(log).read(),
                     timeout=45)
        time.sleep(1)  # let the page settle
        with_main = rss_kib(descendants(app_pid))
        base = "http://127.0.0.1:%d" % pages.port
        for i in range(4):
            driver.invoke("create_browser_webview", {"sessionId": "b%d" % i, "initialUrl": base + "/page%d" % i,
                                                     "x": 10 + i * 200, "y": 10, "width": 190, "height": 200})
        t.wait_until(lambda: open(log).read().count("finished loading") >= 4)
        time.sleep(1)
        with_panes = rss_kib(descendants(app_pid))
        return with_main, with_panes
    finally:
        driver.stop()


def main():
    tmp = tempfile.mkdtemp(prefix="zx-desktop-bench-")
    xvfb, display = t.start_xvfb(tmp)
    pages = t.PageServer()
    # The splash page's checks answer when the ports are free (the hand-over then comes sooner).
    checks = t.CheckServers()
    checks.start()
    try:
        starts = [start_to_splash(tmp, display) for _ in range(RUNS)]
        mems = [memory(tmp, display, pages) for _ in range(RUNS)]
    finally:
        checks.stop()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    # The embedded splash page runs its checks before it asks for the hand-over, so this is the
    # time to that request, not to the first paint.
    print("start to the splash's hand-over request: median %.0f ms (runs: %s)" %
          (statistics.median(starts) * 1000, ", ".join("%.0f" % (s * 1000) for s in starts)))
    for i, what in ((0, "main loaded"), (1, "four panes")):
        print("memory, %s: median RSS %.1f MiB, PSS %.1f MiB" %
              (what, statistics.median(m[i][0] for m in mems) / 1024, statistics.median(m[i][1] for m in mems) / 1024))


if __name__ == "__main__":
    main()
