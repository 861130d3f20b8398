#!/usr/bin/env python3
"""Desktop start-up benchmark: splash first paint, and memory of the app's process tree.

Runs the framework's bench app (the product's window layout: splash visible, "main" hidden and
shown at the hand-over) five times on a private Xvfb and prints the medians:
  - milliseconds from just before the process starts to the splash's first painted frame;
  - RSS and PSS summed over the app and its WebKit processes, with "main" loaded and shown,
    and again with four browser panes open on a loopback page.
"""
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "desktop", "test"))
from zxtest import StaticPages, start_xvfb  # noqa: E402

RUNS = 5
PANE = "<!doctype html><html><body style='font-family:sans-serif'><h1>pane</h1>" + "<p>text</p>" * 100 + "</body></html>"


def tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory(pid):
    """(RSS MiB, PSS MiB, process count) of pid and its descendants."""
    rss = pss = 0
    procs = tree(pid)
    for p in procs:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss / 1024, pss / 1024, len(procs)


def expect(proc, prefix, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not select.select([proc.stdout], [], [], max(0, deadline - time.monotonic()))[0]:
            break
        line = proc.stdout.readline()
        if not line:
            break
        line = line.decode().strip()
        if line.startswith(prefix):
            return line
        if line.startswith("error"):
            raise RuntimeError(line)
    raise RuntimeError(f"no '{prefix}' from the app")


def settle(pid):
    """Waits until the tree's RSS stops growing (at most 3 s), then samples it."""
    last = memory(pid)
    for _ in range(30):
        time.sleep(0.1)
        now = memory(pid)
        if abs(now[0] - last[0]) < 1 and now[2] == last[2]:
            return now
        last = now
    return last


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    candidates = [os.path.join(build, "bench/desktop-start/zx_desktop_start_bench")]
    binary = next((c for c in candidates if os.access(c, os.X_OK)), None)
    if not binary:
        print(f"desktop-start: {candidates[0]} not built (configure with -DZX_BENCH=ON)")
        return 0
    xvfb, display = start_xvfb()
    server = StaticPages({"/pane.html": PANE})
    pane_url = server.origin + "/pane.html"
    paints, main_mem, pane_mem = [], [], []
    try:
        for run in range(RUNS):
            home = tempfile.mkdtemp(prefix="zx_bench_")
            env = dict(os.environ, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=home)
            env.pop("WAYLAND_DISPLAY", None)
            env["ZX_BENCH_T0"] = str(time.time_ns())
            proc = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            try:
                paints.append(float(expect(proc, "splash-painted").split()[1]))
                expect(proc, "main-ready")
                main_mem.append(settle(proc.pid))
                proc.stdin.write(f"panes {pane_url}\n".encode())
                proc.stdin.flush()
                expect(proc, "panes-loaded")
                pane_mem.append(settle(proc.pid))
                proc.stdin.write(b"quit\n")
                proc.stdin.flush()
                proc.wait(10)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            print(f"run {run + 1}: paint {paints[-1]:.0f} ms, main {main_mem[-1][0]:.0f}/{main_mem[-1][1]:.0f} MiB "
                  f"({main_mem[-1][2]} processes), four panes {pane_mem[-1][0]:.0f}/{pane_mem[-1][1]:.0f} MiB "
                  f"({pane_mem[-1][2]} processes) [RSS/PSS]", flush=True)
    finally:
        server.shutdown()
        xvfb.terminate()
        xvfb.wait(5)
    med = statistics.median
    print(f"desktop-start (median of {RUNS}): splash first paint {med(paints):.0f} ms; "
          f"main loaded RSS {med(m[0] for m in main_mem):.0f} MiB, PSS {med(m[1] for m in main_mem):.0f} MiB; "
          f"four panes RSS {med(m[0] for m in pane_mem):.0f} MiB, PSS {med(m[1] for m in pane_mem):.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
