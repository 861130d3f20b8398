#!/usr/bin/env python3
"""Figures of the real desktop application under Xvfb (prints them, never fails on a time).

- start to splash: from the process start to the splash page's hand-over request, which it
  sends after its checks (the companions' head start set to 0 ms);
- start to the splash's first frame, taken from the X server: the splash window's map, its
  first frame that shows the page, and the page's picture; with stand-in companions, once with
  the product's own head starts and once with none;
- start to the first window painted (the splash's first frame that shows its page) and start to
  the main page usable (main shown, its home screen listing the kubeconfig's contexts), with the
  product's real companions: the service on a kubeconfig of the fake API server and the
  orchestrator double, with the product's own head starts; once with the orchestrator present
  and once with it missing;
- resident and proportional memory of the application, its web processes and its network
  process with "main" loaded, and with four browser panes open, with the rendering policy in
  force;
- the tour: with the real companions, proportional memory of everything counted (the application,
  its web and network processes, the service) idle on the main page, then back on the main page
  after each of two passes over the same twenty screens (each figure the median of 20 s of
  samples); under the hardware-acceleration policy that users of this machine get, then under
  the other one (ZX_BENCH_TOUR_RUNS runs each, 3 unless set), with private memory beside PSS and
  each target marked met or missed for each policy.
Each figure is the median of 5 runs.

Usage: bench_desktop.py <path of the zephranox executable> <path of zephranox-operator>
The runs with real companions need the fixed ports 4688 and 4689: bench/desktop-app/run.sh runs
this in a network namespace of its own.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import xwatch  # noqa: E402
import zxtest as t  # noqa: E402
import home_smoke_test as smoke  # noqa: E402  (reads the same two arguments)

APP = os.path.abspath(sys.argv[1])

RUNS = 5
TOUR_RUNS = int(os.environ.get("ZX_BENCH_TOUR_RUNS", "3"))
# ZX_BENCH_ONLY=start (or memory, or tour) runs that part alone.
ONLY = os.environ.get("ZX_BENCH_ONLY", "")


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


KINDS = (("zephranox", "application"), ("WebKitWebProces", "web"), ("WebKitNetworkPr", "network"),
         ("zephranox-opera", "service"))


def rss_kib(pids):
    """Resident, proportional and private set sizes in KiB: {"total": [rss, pss, private],
    kind: [rss, pss, private, count]} with the kinds of KINDS (the application, its web
    processes, its network process). PSS shares a library's pages among every process on the
    machine that maps them, other programs' too; the private size counts this tree's own pages
    only."""
    out = {"total": [0, 0, 0]}
    for p in pids:
        try:
            with open("/proc/%d/comm" % p) as f:
                comm = f.read().strip()
            rss = pss = private = 0
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss = int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss = int(line.split()[1])
                    elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                        private += int(line.split()[1])
        except (FileNotFoundError, PermissionError, ProcessLookupError):
            continue
        kind = next((k for c, k in KINDS if comm == c), None)
        if kind is None:
            continue  # the driver's wrapper shell and the like
        row = out.setdefault(kind, [0, 0, 0, 0])
        for i, v in enumerate((rss, pss, private, 1)):
            row[i] += v
        for i, v in enumerate((rss, pss, private)):
            out["total"][i] += v
    return out


def base_env(tmp, display):
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    # No companions, and nothing answers the probe or the update check.
    env = t.app_env(display, home, os.path.join(tmp, "none"), 1, 0, "https://127.0.0.1:9/latest.json")
    del env["ZEPHRANOX_AUTOMATION"]  # the start is timed as users see it
    return env


def start_to_splash(tmp, display):
    env = base_env(tempfile.mkdtemp(dir=tmp), display)
    start = time.monotonic()
    proc = subprocess.Popen([APP], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    took = None
    for line in proc.stdout:
        if "Completing initialization..." in line:
            took = time.monotonic() - start
            break
    proc.terminate()
    proc.wait()
    return took


def start_to_first_paint(tmp, display, head_start_ms):
    """Milliseconds from the process start to the splash window's map, to its first frame that
    shows the page (the page's background colour or its picture, not an empty window), and to
    the first frame with the page's picture. The companions are stand-ins; head_start_ms
    replaces their head starts (None: the product's own)."""
    run = tempfile.mkdtemp(dir=tmp)
    rec = os.path.join(run, "records")
    os.makedirs(rec)
    ports = [t.free_port(), t.free_port()]
    env = base_env(run, display)
    env["ZEPHRANOX_RESOURCES_DIR"] = t.make_companions(run, rec, ports)
    env["ZEPHRANOX_COMPANION_PORTS"] = "%d,%d" % tuple(ports)
    if head_start_ms is None:
        del env["ZEPHRANOX_COMPANION_WAIT_MS"]
    else:
        env["ZEPHRANOX_COMPANION_WAIT_MS"] = str(head_start_ms)
    colour = t.page_background()
    screen = xwatch.Display(display)
    start = time.monotonic()
    proc = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        mapped = screen.next_map(60, size=t.SPLASH_SIZE)
        if not mapped:
            return None
        window, mapped_at = mapped
        first = picture = None
        end = mapped_at + 30
        while picture is None and time.monotonic() < end:
            frame = screen.grab(window)
            if frame is None:
                break
            if len(frame.colours()) > t.PICTURE_COLOURS:
                picture = frame.at
            if first is None and (picture or all(t.near(p, colour) for p in t.edges(frame))):
                first = frame.at
        if picture is None:
            return None
        return tuple((at - start) * 1000 for at in (mapped_at, first, picture))
    finally:
        screen.close()
        proc.terminate()
        proc.wait()
        for name in ("orchestrator", "operator"):
            try:
                os.kill(int(t.read_text(os.path.join(rec, name + ".pid"))), 9)
            except (ValueError, ProcessLookupError):
                pass


def start_with_companions(orchestrator):
    """Seconds from the start to the splash's first frame that shows its page, and to the main
    page usable, with the real service and, when `orchestrator`, the orchestrator double (else
    its program is missing). The driver starts the application, so the start includes the
    driver's own launch of it."""
    run = smoke.AppRun("zx-desktop-bench-start-")
    if not orchestrator:
        shutil.rmtree(os.path.join(run.tmp, "resources", "bin", "orchestrator"))
    del run.env["ZEPHRANOX_COMPANION_WAIT_MS"]  # the product's own head starts
    colour = t.page_background()
    screen = xwatch.Display(run.env["DISPLAY"])
    run.driver = t.Driver(run.env, run.tmp, run.driver_log)
    started = threading.Event()
    start = time.monotonic()
    threading.Thread(target=lambda: (run.driver.start(smoke.APP), started.set()), daemon=True).start()
    try:
        mapped = screen.next_map(60, size=t.SPLASH_SIZE)
        if not mapped:
            return None
        painted = None
        end = time.monotonic() + 30
        while painted is None and time.monotonic() < end:
            frame = screen.grab(mapped[0])
            if frame is None:
                break
            if len(frame.colours()) > t.PICTURE_COLOURS or all(t.near(p, colour) for p in t.edges(frame)):
                painted = frame.at
        if painted is None or not started.wait(60):
            return None
        usable = t.wait_until(lambda: "Application initialization complete" in run.log_text() and
                              run.driver.script(smoke.CARD_NAMES), timeout=60, step=0.02)
        return (painted - start, time.monotonic() - start) if usable else None
    finally:
        screen.close()
        t.FAILURES.clear()  # a run's outcome is its figures; finish() then removes its folder
        run.close()


# The tour's screens, as addresses of the page; every one is visited in turn, twice.
TOUR = ["#/dashboard", "#/dashboard/explore/pods", "#/dashboard/explore/deployments",
        "#/dashboard/explore/services", "#/dashboard/explore/configmaps", "#/dashboard/explore/nodes",
        "#/dashboard/explore/events", "#/dashboard/explore/configmaps/default/tour?tab=yaml",
        "#/dashboard/explore/deployments/default/web?tab=canvas", "#/dashboard/editor",
        "#/dashboard/explore/charts", "#/dashboard/explore/releases", "#/dashboard/explore/portforwards",
        "#/dashboard/monitoring", "#/dashboard/cost", "#/dashboard/security/image-security",
        "#/dashboard/security/vulnerability-report", "#/dashboard/security/audit-report",
        "#/dashboard/cluster-report", "#/settings"]
TOUR_SEED = """apiVersion: v1
kind: ConfigMap
metadata: {name: tour, namespace: default}
data: {a: b}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: default, labels: {app: web}}
spec:
  replicas: 2
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec: {containers: [{name: web, image: nginx}]}
"""
DWELL = 2.0  # seconds on each screen: its requests answered and drawn
SETTLE_WINDOW = 20.0  # seconds of samples on the main page for each tour figure
# The tour's targets, PSS of everything counted, under each hardware-acceleration policy.
IDLE_TARGET_MIB = 200
TOUR_TARGET_RATIO = 1.5
TOUR_TARGET_MIB = 250
SECOND_PASS_TARGET_MIB = 10


def tour(acceleration):
    """PSS of everything counted (KiB): idle on the main page, back on it after the first pass
    of the tour, and after the second; with the hardware-acceleration policy `acceleration`
    and the policy in force."""
    run = smoke.AppRun("zx-desktop-bench-tour-")
    run.env["ZEPHRANOX_HARDWARE_ACCELERATION"] = acceleration
    try:
        driver = run.start()
        smoke.seed(run.api_url, TOUR_SEED)
        run.past_first_start("#/")
        if not t.wait_until(lambda: driver.script(smoke.CARD_NAMES), timeout=30):
            return None
        app_pid = next(p for p in descendants(driver.proc.pid)
                       if open("/proc/%d/comm" % p).read().strip() == "zephranox")
        figures = [settled(app_pid, SETTLE_WINDOW)]
        for _ in range(2):
            for address in TOUR:
                driver.script("location.hash = arguments[0];", address)
                t.wait_until(lambda: driver.script("const m = document.querySelector('main');"
                                                   "return !!m && m.innerText.trim().length > 0;"), timeout=10)
                time.sleep(DWELL)
            driver.script("location.hash = '#/';")
            t.wait_until(lambda: driver.script(smoke.CARD_NAMES), timeout=30)
            figures.append(settled(app_pid, SETTLE_WINDOW))
        return figures, policy(run.env["HOME"])
    finally:
        t.FAILURES.clear()
        run.close()


def gpu_less():
    """No GPU render node: the application then composites nothing unless told."""
    return not any(n.startswith("renderD") for n in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))


def settled(app_pid, window=0.0):
    """The memory of the application's tree once it holds still: the same processes, and the
    total PSS within 2 MiB over three samples half a second apart (at most 15 s). With a
    `window` (seconds), sampling goes on that long after and the sample with the median total
    is the figure: the web process's garbage collector and memory-pressure handler move its
    figure up and down by tens of MiB while the page does nothing."""
    samples = []
    end = time.monotonic() + 15
    while True:
        pids = descendants(app_pid)
        samples.append((sorted(pids), rss_kib(pids)))
        last = samples[-3:]
        if len(last) == 3 and all(p == last[0][0] for p, _ in last) and \
                max(m["total"][1] for _, m in last) - min(m["total"][1] for _, m in last) < 2048:
            break
        if time.monotonic() > end:
            break
        time.sleep(0.5)
    if not window:
        return samples[-1][1]
    held = [samples[-1][1]]
    end = time.monotonic() + window
    while time.monotonic() < end:
        time.sleep(0.5)
        held.append(rss_kib(descendants(app_pid)))
    return sorted(held, key=lambda m: m["total"][1])[len(held) // 2]


LOG = ".local/state/com.zephranox.desktop/zephranox.log"
POLICY_LINE = "web content: hardware acceleration "


def policy(home):
    """The rendering policy the application logged at its start."""
    text = t.read_text(os.path.join(home, LOG))
    at = text.find(POLICY_LINE)
    return text[at + len(POLICY_LINE):].split("\n", 1)[0] if at >= 0 else "not logged"


def handed_over(home):
    # The splash page hands over after its checks: within seconds when the companions are up or
    # gone, and at most 26 s after it loads when their checks run into their pauses.
    return t.wait_until(lambda: "Application initialization complete" in t.read_text(os.path.join(home, LOG)),
                        timeout=45)


def memory_as_users(tmp, display):
    """Memory with "main" loaded, the application started as users start it (no automation)."""
    env = base_env(tempfile.mkdtemp(dir=tmp), display)
    proc = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not handed_over(env["HOME"]):
            return None
        return settled(proc.pid), policy(env["HOME"])
    finally:
        proc.terminate()
        proc.wait()


def memory(tmp, display, pages, acceleration):
    """Memory with "main" loaded and with four panes, under automation (which opens the panes),
    with the hardware-acceleration policy `acceleration`."""
    env = base_env(tempfile.mkdtemp(dir=tmp), display)
    env["ZEPHRANOX_AUTOMATION"] = "1"
    env["ZEPHRANOX_HARDWARE_ACCELERATION"] = acceleration
    driver = t.Driver(env, tmp, subprocess.DEVNULL)
    try:
        driver.start(APP)
        app_pid = next(p for p in descendants(driver.proc.pid)
                       if open("/proc/%d/comm" % p).read().strip() == "zephranox")
        if not handed_over(env["HOME"]):
            return None
        with_main = settled(app_pid)
        base = "http://127.0.0.1:%d" % pages.port
        for i in range(4):
            driver.invoke("create_browser_webview", {"sessionId": "b%d" % i, "initialUrl": base + "/page%d" % i,
                                                     "x": 10 + i * 200, "y": 10, "width": 190, "height": 200})
        t.wait_until(lambda: t.read_text(os.path.join(env["HOME"], LOG)).count("finished loading") >= 4)
        with_panes = settled(app_pid)
        return with_main, with_panes, policy(env["HOME"])
    finally:
        driver.stop()


def attempt(fn, *args):
    """One run of fn; a run that fails (a driver call that times out on a loaded machine) is
    reported and left out of the medians."""
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001
        print("a run of %s failed: %r" % (fn.__name__, e), flush=True)
        return None


def print_memory(what, samples):
    """One line for the total and one per kind of process: medians over the runs."""
    samples = [m for m in samples if m]
    if not samples:
        print("memory, %s: no run completed" % what)
        return
    med = lambda kind, j: statistics.median(m.get(kind, (0, 0, 0, 0))[j] for m in samples) / 1024
    print("memory, %s: median PSS %.1f MiB, RSS %.1f MiB, private %.1f MiB (PSS runs: %s)" %
          (what, med("total", 1), med("total", 0), med("total", 2),
           ", ".join("%.0f" % (m["total"][1] / 1024) for m in samples)))
    for _, kind in KINDS:
        print("  %-11s PSS %6.1f MiB, RSS %6.1f MiB, private %6.1f MiB, %d process(es)" %
              (kind, med(kind, 1), med(kind, 0), med(kind, 2),
               statistics.median(m.get(kind, (0, 0, 0, 0))[3] for m in samples)))


def main():
    # The real companions listen on 4688 and 4689, so these come before the check servers.
    with_companions = {present: [attempt(start_with_companions, present) for _ in range(RUNS)]
                       for present in (True, False)} if ONLY in ("", "start") else {}
    # The tour under the policy that users of this machine get (under automation the application
    # would composite anyway, for the driver's screenshots), then under the other one.
    users_policy = ("never", "always") if gpu_less() else ("always", "never")
    tours = {a: [attempt(tour, a) for _ in range(TOUR_RUNS)] for a in users_policy} if ONLY in ("", "tour") else {}
    tmp = tempfile.mkdtemp(prefix="zx-desktop-bench-")
    xvfb, display = t.start_xvfb(os.path.join(tmp, "xvfb.log"))
    pages = t.PageServer()
    # The splash page's checks answer when the ports are free (the hand-over then comes sooner).
    checks = t.CheckServers()
    checks.start()
    try:
        starts = [s for s in (attempt(start_to_splash, tmp, display) for _ in range(RUNS)) if s] \
            if ONLY in ("", "start") else []
        paints = {wait: [attempt(start_to_first_paint, tmp, display, wait) for _ in range(RUNS)]
                  for wait in (None, 0)} if ONLY in ("", "start") else {}
        users = [attempt(memory_as_users, tmp, display) for _ in range(RUNS)] if ONLY in ("", "memory") else []
        mems = {a: [attempt(memory, tmp, display, pages, a) for _ in range(RUNS)] for a in ("never", "always")} \
            if ONLY in ("", "memory") else {}
    finally:
        checks.stop()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    os.system("uptime")
    for acceleration, runs in tours.items():
        done = [r[0] for r in runs if r]
        label = "hardware acceleration %s" % (next(r[1] for r in runs if r) if done else acceleration)
        if not done:
            print("memory with the real service (%s): no tour run completed" % label)
            continue
        idle, first, second = (statistics.median(r[i]["total"][1] for r in done) / 1024 for i in range(3))
        p_idle, p_first, p_second = (statistics.median(r[i]["total"][2] for r in done) / 1024 for i in range(3))
        checks = [("idle <= %.0f MiB" % IDLE_TARGET_MIB, idle <= IDLE_TARGET_MIB),
                  ("after the tour <= %.2gx idle" % TOUR_TARGET_RATIO, first <= TOUR_TARGET_RATIO * idle),
                  ("after the tour <= %.0f MiB" % TOUR_TARGET_MIB, first <= TOUR_TARGET_MIB),
                  ("second pass <= +%.0f MiB" % SECOND_PASS_TARGET_MIB, second - first <= SECOND_PASS_TARGET_MIB)]
        print("memory with the real service, everything counted (%s, medians of %d of %d runs): "
              "PSS idle on the main page %.1f MiB, back on it after the twenty-screen tour %.1f MiB = %.2fx idle, "
              "after the second pass %.1f MiB (%+.1f MiB); private %.1f, %.1f = %.2fx, %.1f MiB (%+.1f MiB); "
              "PSS runs (idle, tour, second pass): %s" %
              (label, len(done), len(runs), idle, first, first / idle, second, second - first,
               p_idle, p_first, p_first / p_idle, p_second, p_second - p_first,
               "; ".join("%.0f, %.0f, %.0f" % tuple(r[i]["total"][1] / 1024 for i in range(3)) for r in done)),
              flush=True)
        print("  targets (PSS, %s): %s" % (label, "; ".join("%s %s" % (what, "met" if ok else "MISSED")
                                                              for what, ok in checks)), flush=True)
        # PSS shares a library's pages with every other process that maps it, so it moves with
        # what else runs on the machine; the private figures do not.
        for kind in ("total",) + tuple(k for _, k in KINDS):
            med = lambda i, j: statistics.median(r[i].get(kind, (0, 0, 0))[j] for r in done) / 1024
            print("  %-11s PSS idle %6.1f, after the tour %6.1f, after the second pass %6.1f MiB; "
                  "private %6.1f, %6.1f, %6.1f MiB" % ((kind,) + tuple(med(i, 1) for i in range(3)) +
                                                       tuple(med(i, 2) for i in range(3))))
    for present, runs in with_companions.items():
        done = [r for r in runs if r]
        what = "orchestrator double present" if present else "orchestrator missing"
        if not done:
            print("start with the real service, %s: no run completed" % what)
            continue
        print("start with the real service, %s: first window painted median %.2f s (target <= 1.5 s), "
              "main page usable median %.2f s (target <= 4 s) (%d of %d runs; usable: %s)" %
              (what, statistics.median(r[0] for r in done), statistics.median(r[1] for r in done),
               len(done), len(runs), ", ".join("%.2f" % r[1] for r in done)), flush=True)
    # The embedded splash page runs its checks before it asks for the hand-over, so this is the
    # time to that request, not to the first paint.
    if starts:
        print("start to the splash's hand-over request: median %.0f ms (runs: %s)" %
              (statistics.median(starts) * 1000, ", ".join("%.0f" % (s * 1000) for s in starts)))
    for wait, runs in paints.items():
        done = [r for r in runs if r]
        what = "the product's companion head starts" if wait is None else "companion head starts of %d ms" % wait
        if not done:
            print("start to the splash's first frame (%s): no picture in any run" % what)
            continue
        med = lambda i: statistics.median(r[i] for r in done)
        print("start to the splash's first frame (%s, stand-in companions): map %.0f ms, first frame of the page "
              "%.0f ms, its picture %.0f ms (%d of %d runs; first frames: %s)" %
              (what, med(0), med(1), med(2), len(done), len(runs), ", ".join("%.0f" % r[1] for r in done)))
    done = [u for u in users if u]
    if users:
        print_memory("main loaded, started as users start it (hardware acceleration %s)" %
                     (done[0][1] if done else "unknown"), [u[0] for u in done])
    for acceleration, runs in mems.items():
        done = [m for m in runs if m]
        label = done[0][2] if done else acceleration
        print_memory("main loaded, under automation (hardware acceleration %s)" % label, [m[0] for m in done])
        print_memory("four panes, under automation (hardware acceleration %s)" % label, [m[1] for m in done])


if __name__ == "__main__":
    main()
