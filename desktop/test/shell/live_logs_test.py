#!/usr/bin/env python3
"""A pod's Live log inside the real desktop application, under Xvfb and WebKit.

The application starts its companions as it does for users: the real service on a kubeconfig
of the fake API server, and the orchestrator double. The pod's Logs tab is opened and "Auto
Refresh" ticked. Lines written to the fake after "Live" shows must reach the view, also after
an idle gap longer than the fake's idle time-out. Then the fake's fast writer (500 numbered
lines a second) runs while the follow stream ends in every way it can: the server's own
limit, a connection dropped mid-line, a container restart and a restart of the service. The
view must hold every sequence number once, in order, and show "Live" again after each end.
"Terminated" does not follow. Screenshots are kept.

Usage: live_logs_test.py <zephranox executable> <zephranox-operator executable> [screenshot dir]
With ZX_LIVE_LOGS_BENCH=<seconds> it is the benchmark instead: with the box ticked, the web
process's CPU at 50 and at 500 lines a second (ZX_LIVE_LOGS_CPU seconds each), then its private
memory over that many seconds of 100 KB/s from the moment the 5,000-line view is full; under the
hardware-acceleration policy that users of this machine get (ZX_LIVE_LOGS_ACCELERATION=always or
never chooses).
Like the home smoke test it needs the fixed ports 4688 and 4689 to itself, so CTest runs it
in a network namespace of its own.
"""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import traceback
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
# The fake closes idle keep-alive connections after this long, so the test can cross it.
os.environ["ZX_FAKE_IDLE_TIMEOUT_MS"] = "300"
from zxtest import FAILURES, check, dead, save_screenshot, wait_until  # noqa: E402
from home_smoke_test import ELEMENT, AppRun, click, fake_object, seed, smoke_main  # noqa: E402

APP = os.path.abspath(sys.argv[1])
OPERATOR = os.path.abspath(sys.argv[2])
SHOTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
BENCH_SECONDS = int(os.environ.get("ZX_LIVE_LOGS_BENCH", "0"))
POD_PATH = "/api/v1/namespaces/shop/pods/web-1"

VIEW_TEXT = "const v = document.querySelector('[data-testid=\"log-view\"]'); return v ? v.innerText : '';"
BADGE = ("return Array.from(document.querySelectorAll('span'))"
         ".filter(s => ['Live', 'Reconnecting'].includes(s.textContent.trim())).map(s => s.textContent.trim());")
AUTO_BOX = ("return Array.from(document.querySelectorAll('label'))"
            ".find(l => l.textContent.trim() === 'Auto Refresh')?.querySelector('input') ?? null;")
# Every row of the view, read by scrolling it from the top (only the rows in view are drawn).
ALL_ROWS = """
const done = arguments[arguments.length - 1];
const view = document.querySelector('[data-testid="log-view"]');
const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
(async () => {
  const rows = new Map();
  view.scrollTop = 0;
  await frame();
  for (;;) {
    for (const el of view.querySelectorAll('[data-log-line]')) rows.set(Number(el.dataset.index), el.textContent);
    if (view.scrollTop + view.clientHeight >= view.scrollHeight - 1) break;
    view.scrollTop += view.clientHeight;
    await frame();
  }
  done(Array.from(rows.entries()).sort((a, b) => a[0] - b[0]).map((e) => e[1]));
})();
"""


def control(api_url, path, body):
    req = urllib.request.Request(api_url + "/__fake/" + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.loads(r.read() or b"null")


def follows(api_url):
    """The follow requests of the pod's log that reached the fake, as their queries."""
    try:
        with urllib.request.urlopen(api_url + "/__fake/requests", timeout=5) as r:
            return [q["query"] for q in json.loads(r.read())
                    if q.get("path") == POD_PATH + "/log" and "follow=true" in q.get("query", "")]
    except (OSError, ValueError):
        return []


def idle_closed(api_url):
    """A check that is true once the fake has closed a keep-alive connection opened now and
    left idle: the fake's idle time-out has passed since."""
    conn = http.client.HTTPConnection(urllib.parse.urlsplit(api_url).netloc, timeout=5)
    conn.request("GET", "/version")
    conn.getresponse().read()
    conn.sock.setblocking(False)

    def closed():
        try:
            return conn.sock.recv(1, socket.MSG_PEEK) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True
    return closed


def screenshot(driver, tmp, name):
    return save_screenshot(driver, (SHOTS, tmp), name)


def sequence_numbers(rows):
    return [int(m.group(1)) for m in (re.search(r"seq (\d{6})", r) for r in rows) if m]


class Service:
    """The service the application started, and its restart by the test with the same
    environment (its state lives in that environment's HOME)."""

    def __init__(self, app):
        self.app = app
        self.proc = None

    def restart(self, tmp):
        pid = int(open(os.path.join(self.app.rec, "operator.pid")).read())
        env = dict(kv.split("=", 1) for kv in open("/proc/%d/environ" % pid, "rb").read().decode().split("\0") if "=" in kv)
        # Killed, as the application's own exit ends it: no orderly end reaches the stream.
        os.kill(pid, signal.SIGKILL)
        check(wait_until(lambda: dead(pid), timeout=15), "the service stopped")
        log = open(os.path.join(tmp, "operator-restarted.log"), "w")
        self.proc = subprocess.Popen([OPERATOR], env=env, stdout=log, stderr=log)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def private_kib(app_pid):
    """The private memory of the application and its web and network processes, in KiB: their
    own pages only, which other programs on the machine do not move as they move PSS."""
    from bench_desktop import descendants, rss_kib  # noqa: E402 - beside this script
    figures = rss_kib(descendants(app_pid))
    return figures["total"][2], {k: v[2] for k, v in figures.items() if k != "total"}


def app_pid(driver):
    from bench_desktop import descendants  # noqa: E402
    for p in descendants(driver.proc.pid):
        try:
            if open("/proc/%d/comm" % p).read().strip() == "zephranox":
                return p
        except FileNotFoundError:
            pass
    return None


def main():
    return smoke_main(run)


def users_policy():
    """The hardware-acceleration policy that users of this machine get: under automation the
    application asks for it always, but without a GPU a user's application never does."""
    try:
        gpu = any(n.startswith("renderD") for n in os.listdir("/dev/dri"))
    except OSError:
        gpu = False
    return "always" if gpu else "never"


def run():
    # The benchmark's soak outlasts the fake API server's usual lifetime.
    app = AppRun("zx-live-logs-", lifetime=300 + 2 * BENCH_SECONDS)
    if BENCH_SECONDS:
        app.env["ZEPHRANOX_HARDWARE_ACCELERATION"] = os.environ.get("ZX_LIVE_LOGS_ACCELERATION", users_policy())
        print("hardware acceleration: %s" % app.env["ZEPHRANOX_HARDWARE_ACCELERATION"])
    tmp, api_url = app.tmp, app.api_url
    service = Service(app)
    driver = None

    def view():
        return driver.script(VIEW_TEXT) or ""

    def badge():
        return driver.script(BADGE) or []

    try:
        driver = app.start()
        app.past_first_start("#/")
        check(wait_until(lambda: driver.script("return localStorage.getItem('current-kube-context');"), timeout=30),
              "a cluster is selected")
        seed(api_url, "apiVersion: v1\nkind: Namespace\nmetadata: {name: shop}\n---\n"
                      "apiVersion: v1\nkind: Pod\nmetadata: {name: web-1, namespace: shop}\n"
                      "spec:\n  containers:\n  - {name: app, image: nginx:1.25}\n")
        check(wait_until(lambda: (fake_object(api_url, POD_PATH) or {}).get("status", {}).get("phase") == "Running",
                         timeout=15), "the pod runs")
        control(api_url, "logs", {"namespace": "shop", "pod": "web-1", "text": "first line\nsecond line\n"})
        driver.script("location.hash = '#/dashboard/explore/pods/shop/web-1?tab=logs';")
        check(wait_until(lambda: "second line" in view(), timeout=30), "the log's first read shows: %r" % view()[-200:])

        check(click(driver, AUTO_BOX), "ticked Auto Refresh")
        check(wait_until(lambda: badge() == ["Live"], timeout=15), "the badge shows Live: %r" % badge())
        check(wait_until(lambda: follows(api_url), timeout=10), "a follow stream reached the fake")

        if BENCH_SECONDS:
            return bench(driver, api_url)

        # -- a line written after Live reaches the view (the figure: how soon)
        written = time.monotonic()
        control(api_url, "logs", {"namespace": "shop", "pod": "web-1", "text": "written after live\n"})
        shown = wait_until(lambda: "written after live" in view(), timeout=15, step=0.02)
        latency = time.monotonic() - written
        check(shown, "a line written after Live appears in the view")
        print("figure: a line written after Live shows in the view after %.2f s (target: within 2 s)" % latency)
        screenshot(driver, tmp, "live-logs-webkit.png")

        # -- an idle gap longer than the fake's idle time-out: the stream stays, lines still come.
        # A connection of our own, left idle after the last line, shows when the time-out passed.
        check(wait_until(idle_closed(api_url), timeout=15), "the fake's idle time-out passed without a line")
        control(api_url, "logs", {"namespace": "shop", "pod": "web-1", "text": "after the idle gap\n"})
        check(wait_until(lambda: "after the idle gap" in view(), timeout=15), "a line after the idle gap shows")

        # -- the fast writer across every kind of stream end
        control(api_url, "log-writer", {"namespace": "shop", "pod": "web-1", "container": "app", "rate": 500})

        def live_again(after, what):
            check(wait_until(lambda: len(follows(api_url)) > after and badge() == ["Live"], timeout=30),
                  "%s: the view follows again (%r)" % (what, badge()))

        def writer_at_least(n):
            wait_until(lambda: len(re.findall(r"seq \d{6}", view())) > 0 and
                       max(sequence_numbers(view().splitlines()) or [0]) >= n, timeout=15)

        at = {"namespace": "shop", "pod": "web-1"}

        def dropped():
            control(api_url, "faults", {"method": "GET", "path": "pods/web-1/log\\?.*follow=true", "reset": True,
                                        "resetAfterBytes": 3001, "times": 1})
            control(api_url, "logs", dict(at, closeFollows=True))

        def service_restart():
            service.restart(tmp)
            check(wait_until(lambda: "Reconnecting" in badge() or len(follows(api_url)) > n, timeout=15),
                  "the badge shows the stream's end while the service is away: %r" % badge())

        # Each way a stream ends, with the writer running, and the follow requests it takes: a
        # dropped connection takes two (the one cut short, and the next).
        for lines, what, end, streams in (
                (200, "the server's own limit", lambda: control(api_url, "logs", dict(at, closeFollows=True)), 1),
                (600, "a connection dropped mid-line", dropped, 2),
                (1000, "a container restart", lambda: control(api_url, "logs", dict(at, restart=True)), 1),
                (1400, "a restart of the service", service_restart, 1)):
            writer_at_least(lines)
            n = len(follows(api_url))
            end()
            live_again(n + streams - 1, what)
        writer_at_least(1800)
        total = control(api_url, "log-writer", {"namespace": "shop", "pod": "web-1", "container": "app",
                                                "stop": True})["written"]
        check(wait_until(lambda: ("seq %06d" % (total - 1)) in view(), timeout=15), "the last written line shows")
        # In sight: the view scrolls within the window and follows its newest line.
        in_sight = driver.script(
            "const v = document.querySelector('[data-testid=\"log-view\"]');"
            "const row = Array.from(v.querySelectorAll('[data-log-line]')).find(r => r.textContent.includes(arguments[0]));"
            "const box = row ? row.getBoundingClientRect() : null;"
            "return [v.scrollHeight > v.clientHeight, v.getBoundingClientRect().bottom <= innerHeight,"
            "        !!box && box.top >= v.getBoundingClientRect().top && box.bottom <= v.getBoundingClientRect().bottom + 1,"
            "        v.querySelectorAll('[data-log-line]').length];", "seq %06d" % (total - 1))
        check(in_sight[:3] == [True, True, True] and in_sight[3] < 200,
              "the view scrolls inside the window and shows its newest line, drawing only rows in sight: %r" % in_sight)
        screenshot(driver, tmp, "live-logs-after-ends-webkit.png")
        rows = driver.async_script(ALL_ROWS) or []
        seqs = sequence_numbers(rows)
        # The view keeps the newest 5,000 lines; the run stays below that.
        check(total + 4 <= 5000, "the run wrote %d lines, fewer than the view keeps" % total)
        check(seqs == list(range(total)), "the view holds every sequence number once, in order: %d rows of %d "
              "written, first %r, gaps %r, repeats %d" % (
                  len(seqs), total, seqs[:3], sorted(set(range(total)) - set(seqs))[:10], len(seqs) - len(set(seqs))))
        check(sum("first line" in r for r in rows) == 1 and sum("written after live" in r for r in rows) == 1,
              "the lines before the writer are still there, once each")

        # -- "Terminated" does not follow
        driver.script("const s = document.querySelector('select[aria-label=\"Time Range\"]');"
                      "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'terminated');"
                      "s.dispatchEvent(new Event('change', {bubbles: true}));")
        check(wait_until(lambda: badge() == [] and driver.script(
            "const b = " + AUTO_BOX[len("return "):].rstrip(";") + "; return !!b && b.disabled && !b.checked;"),
            timeout=10), "Terminated: Auto Refresh is off and disabled, no badge (%r)" % badge())
        n = len(follows(api_url))
        check(wait_until(lambda: "seq" in view(), timeout=15), "the terminated instance's log shows")
        check(len(follows(api_url)) == n, "no follow stream for the terminated instance")
        screenshot(driver, tmp, "live-logs-terminated-webkit.png")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        service.close()
        result = app.close()
    return result


def web_pids(app):
    from bench_desktop import descendants  # noqa: E402
    out = []
    for p in descendants(app):
        try:
            if open("/proc/%d/comm" % p).read().strip() == "WebKitWebProces":
                out.append(p)
        except FileNotFoundError:
            pass
    return out


def cpu_seconds(pids):
    """The CPU time the processes have used, user and system, in seconds."""
    total = 0
    for p in pids:
        try:
            fields = open("/proc/%d/stat" % p).read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def shown_lines(driver):
    text = driver.script(
        "return Array.from(document.querySelectorAll('span')).map(s => s.textContent).find(t => / lines$/.test(t));")
    m = re.match(r"(\d+) lines", text or "")
    return int(m.group(1)) if m else 0


def bench(driver, api_url):
    """The web process's CPU while the view follows 50 and 500 lines a second (200 bytes a line),
    each over ZX_LIVE_LOGS_CPU seconds after a few to settle; then its private memory over
    ZX_LIVE_LOGS_BENCH seconds of 100 KB/s (500 lines a second), from the moment the 5,000-line
    view is full."""
    pid = app_pid(driver)
    webs = web_pids(pid)
    window = int(os.environ.get("ZX_LIVE_LOGS_CPU", "30"))
    writer = {"namespace": "shop", "pod": "web-1", "container": "app"}
    print("web processes: %d" % len(webs))
    for rate in (50, 500):
        control(api_url, "log-writer", dict(writer, rate=rate, width=199))
        settle = time.monotonic()
        wait_until(lambda: time.monotonic() - settle >= 5, timeout=10, step=0.2)
        used, start = cpu_seconds(webs), time.monotonic()
        wait_until(lambda: time.monotonic() - start >= window, timeout=window + 5, step=0.5)
        share = (cpu_seconds(webs) - used) / (time.monotonic() - start)
        control(api_url, "log-writer", dict(writer, stop=True))
        print("figure: at %d lines a second the web process uses %.0f %% of a core (target: under %d %%)" % (
            rate, share * 100, 40 if rate == 50 else 80), flush=True)
    control(api_url, "log-writer", dict(writer, rate=500, width=199))
    check(wait_until(lambda: shown_lines(driver) >= 5000, timeout=60, step=0.5), "the view fills to 5,000 lines")
    full = time.monotonic()
    samples = []

    def sample():
        at, (total, kinds) = time.monotonic() - full, private_kib(pid)
        samples.append((at, (total, kinds)))
        print("memory %4.0f s after the view filled, at 100 KB/s: private %.1f MiB (%s)" % (
            at, total / 1024, ", ".join("%s %.1f" % (k, v / 1024) for k, v in sorted(kinds.items()))), flush=True)
    sample()
    for at in list(range(30, BENCH_SECONDS + 1, 30)) or [BENCH_SECONDS]:
        wait_until(lambda: time.monotonic() - full >= at, timeout=BENCH_SECONDS + 5, step=0.5)
        sample()
    newest = (driver.script(VIEW_TEXT) or "").splitlines()[-1:]
    check(wait_until(lambda: (driver.script(VIEW_TEXT) or "").splitlines()[-1:] != newest, timeout=10),
          "lines still arrive at the end of the soak")
    control(api_url, "log-writer", dict(writer, stop=True))
    web = [kinds.get("web", 0) for _, (_, kinds) in samples]
    print("figure: over %.0f s at 100 KB/s the web process's private memory stays within %.1f MiB of its "
          "level when the view filled (%.1f MiB; lowest %.1f, highest %.1f, last %.1f MiB; target: within 50 MiB)" % (
              samples[-1][0], max(abs(w - web[0]) for w in web) / 1024, web[0] / 1024, min(web) / 1024,
              max(web) / 1024, web[-1] / 1024))
    print("figure: the view shows %d lines" % shown_lines(driver))
    return 0


if __name__ == "__main__":
    sys.exit(main())
