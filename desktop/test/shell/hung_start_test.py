#!/usr/bin/env python3
"""Later starts of the real application while the first one cannot take them, under Xvfb and WebKit.

- The first instance is stopped (SIGSTOP, as a hung web process or a frozen window leaves it): a
  later start says within a bounded time that Zephranox runs but does not answer, with its process
  id, in a window, also once the instance socket's queue is full; none ends as if handed over, none
  hangs. The user ends the hung instance from that window and the app starts anew.
- The first start can only show an error (another account holds the service's port): once the port
  is free, a later start starts the app instead of handing over to the error's window.
- A start on another X display hands over and says on its own display where the window is.
- SIGKILL with a backend installed as a wrapper script that forks its server (no exec): the next
  start ends the orphaned server, and its own backend gets the port.
- SIGKILL with two terminal tabs whose jobs ignore the hang-up: the next start ends them, and
  removes their private kubeconfigs.

Usage: hung_start_test.py <zephranox executable> <zephranox-operator executable>
CTest runs it in a network namespace of its own (desktop/test/private_network.sh).
"""
import os
import random
import signal
import socket
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zxtest import FAILURES, Pointer, check, dead, listener_pid, read_text, start_xvfb, wait_until  # noqa: E402
from home_smoke_test import APP, ROOT, SHOTS, AppRun, smoke_main  # noqa: E402
from hostile_page_test import screen_png  # noqa: E402
from lifecycle_test import Stranger, app_pid, jobs, open_terminals, window_named  # noqa: E402
import xwatch  # noqa: E402

# How long a start may take to say that the running instance does not answer: its own limit is 5 s.
SAID_WITHIN = 15


def instance_socket(app):
    return os.path.join(app.env["XDG_RUNTIME_DIR"], "zephranox", "instance.sock")


def fill_queue(path, count=16):
    """Connections that the stopped instance never accepts, until its queue is full."""
    held = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(path)
        except BlockingIOError:
            s.close()
            break
        held.append(s)
    return held


def press_end(display, pointer, window):
    """A click on the window's last button, "End Zephranox": the right half of its bottom row."""
    x, y = display.origin(window)
    w, h = display.size(window)
    pointer.move(x + w * 3 // 4, y + h - 18)
    pointer.click(1)


def stopped_first():
    """A stopped first instance: every later start says so at once; the user can end it."""
    app = AppRun("zx-hung-stopped-")
    pid = None
    proc = None
    held = []
    try:
        driver = app.start()
        pid = app_pid(driver)
        companions = app.pids()
        check(pid and len(companions) == 2, "the app and its companions run")
        os.kill(pid, signal.SIGSTOP)
        for attempt in ("a start", "a start once the queue is full"):
            if attempt != "a start":
                held = fill_queue(instance_socket(app))
                check(held, "the stopped instance's queue takes some connections")
            out_path = os.path.join(app.tmp, "start-%d.out" % len(held))
            screen = xwatch.Display(app.env["DISPLAY"])
            began = time.monotonic()
            with open(out_path, "w") as out:
                proc = subprocess.Popen([APP], env=app.env, cwd=app.tmp, stdout=out, stderr=subprocess.STDOUT)
            try:
                text = "Zephranox is running but does not answer (process %d)" % pid
                said = wait_until(lambda: text in read_text(out_path) or proc.poll() is not None,
                                  timeout=SAID_WITHIN)
                took = time.monotonic() - began
                check(said and text in read_text(out_path),
                      "%s: says the instance does not answer, with its process: %r (exit %r)"
                      % (attempt, read_text(out_path)[-400:], proc.poll()))
                check(took < SAID_WITHIN, "%s: said within %d s (%.1f s)" % (attempt, SAID_WITHIN, took))
                mapped = screen.next_map(20)
                check(mapped and wait_until(lambda: window_named(app.env["DISPLAY"], "Zephranox"), timeout=20),
                      "%s: the reason shows in a window" % attempt)
                frame = mapped and wait_until(lambda: (lambda f: f if f and len(f.colours(3)) > 20 else None)(
                    screen.grab(mapped[0])), timeout=20)
                check(frame, "%s: the window is drawn" % attempt)
                if frame:
                    for folder in filter(None, (SHOTS, app.tmp)):
                        os.makedirs(folder, exist_ok=True)
                        with open(os.path.join(folder, "does-not-answer.png"), "wb") as f:
                            f.write(screen_png(frame))
                check(proc.poll() is None, "%s: the start waits for the user, not as if handed over" % attempt)
                if attempt == "a start":
                    proc.terminate()
                    proc.wait(20)
                    continue
                # The user ends the hung instance: the app starts anew in its place.
                press_end(screen, Pointer(app.env["DISPLAY"]), mapped[0])
                check(wait_until(lambda: dead(pid), timeout=20), "the hung instance was ended")
                check(wait_until(lambda: len(app.pids()) == 2 and all(p not in companions for p in app.pids()),
                                 timeout=40),
                      "the new start runs its own companions: %r (were %r)" % (app.pids(), companions))
                check(wait_until(lambda: app.log_text().count("Application initialization complete") >= 2,
                                 timeout=60), "the new start's window is up")
                check(proc.poll() is None, "the app runs on in the start that ended the hung one")
                check(wait_until(lambda: listener_pid(4688) in app.pids(), timeout=20),
                      "the new service listens on 4688")
            finally:
                screen.close()
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        for s in held:
            s.close()
        if pid and not dead(pid):
            os.kill(pid, signal.SIGKILL)
        if proc and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    return app.close()


def error_window_first():
    """A start that can only show an error hands nothing over: the next one, once the port is
    free, is the app."""
    app = AppRun("zx-hung-error-")
    stranger = Stranger("127.0.0.1", 4688)
    first = None
    try:
        check(stranger.up, "nobody listens on 4688")
        out_path = os.path.join(app.tmp, "first.out")
        with open(out_path, "w") as out:
            first = subprocess.Popen([APP], env=app.env, cwd=app.tmp, stdout=out, stderr=subprocess.STDOUT)
        check(wait_until(lambda: "held by the account" in read_text(out_path), timeout=30),
              "the first start says why it cannot start")
        check(wait_until(lambda: window_named(app.env["DISPLAY"], "Zephranox"), timeout=20),
              "its reason shows in a window")
        # As the window says: the program on the port is stopped, and the app started again.
        stranger.stop()
        app.start()
        check(first.poll() is None, "the first start's window is still open")
        check(len(app.pids()) == 2, "the second start is the app, with its companions")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        stranger.stop()
        if first and first.poll() is None:
            first.terminate()
            try:
                first.wait(20)
            except subprocess.TimeoutExpired:
                first.kill()
                first.wait()
    return app.close()


def another_display():
    """A start on a second X display hands over, and says there where the window is."""
    app = AppRun("zx-hung-display-")
    xvfb2 = None
    proc = None
    try:
        app.start()
        companions = app.pids()
        xvfb2, display2 = start_xvfb(os.path.join(app.tmp, "xvfb-2.log"))
        env = dict(app.env, DISPLAY=display2)
        screen = xwatch.Display(display2)
        out_path = os.path.join(app.tmp, "second.out")
        with open(out_path, "w") as out:
            proc = subprocess.Popen([APP], env=env, cwd=app.tmp, stdout=out, stderr=subprocess.STDOUT)
        try:
            text = "Zephranox is already running on display %s" % app.env["DISPLAY"]
            check(wait_until(lambda: text in read_text(out_path), timeout=SAID_WITHIN),
                  "the second start says where the app runs: %r" % read_text(out_path)[-400:])
            mapped = screen.next_map(20)
            check(mapped and wait_until(lambda: window_named(display2, "Zephranox"), timeout=20),
                  "it says so in a window on its own display")
            check(app.pids() == companions and all(not dead(p) for p in companions),
                  "the second start started no companion")
        finally:
            screen.close()
        proc.terminate()
        check(proc.wait(20) in (0, -signal.SIGTERM), "the second start ends once its window closes")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        if xvfb2:
            xvfb2.terminate()
            xvfb2.wait()
    return app.close()


# A backend's wrapper as many installed ones are: it runs its server as a child, without exec.
WRAPPER = """#!/bin/sh
echo $$ > '{rec}/orchestrator.pid'
node '{server}'
"""


def parent_of(pid):
    try:
        return int(read_text("/proc/%d/stat" % pid).rsplit(")", 1)[-1].split()[1])
    except (IndexError, ValueError):
        return None


def killed_with_forking_backend():
    """SIGKILL while the backend's wrapper runs its server as a child: the next start ends it."""
    app = AppRun("zx-hung-wrapper-")
    orphan = None
    try:
        wrapper = os.path.join(app.tmp, "resources", "bin", "orchestrator",
                               [n for n in os.listdir(os.path.join(app.tmp, "resources", "bin", "orchestrator"))][0])
        with open(wrapper, "w") as f:
            f.write(WRAPPER.format(rec=app.rec, server=os.path.join(ROOT, "tests", "fake-orchestrator",
                                                                     "fake-orchestrator.mjs")))
        driver = app.start()
        pid = app_pid(driver)
        shell = app.pids()[1] if len(app.pids()) == 2 else None
        orphan = wait_until(lambda: (lambda p: p if p and parent_of(p) == shell else None)(listener_pid(4689)),
                            timeout=20)
        check(orphan, "the wrapper's child serves 4689")
        os.kill(pid, signal.SIGKILL)
        check(wait_until(lambda: dead(pid) and shell and dead(shell), timeout=10), "the app and the wrapper end")
        check(orphan and not dead(orphan), "the wrapper's child outlives them, as the kernel leaves it")
        os.remove(os.path.join(app.rec, "orchestrator.pid"))
        app.start()
        check(orphan and wait_until(lambda: dead(orphan), timeout=20), "the next start ended the orphaned server")
        check(wait_until(lambda: listener_pid(4689) not in (None, orphan), timeout=30),
              "the new start's backend listens on 4689: %r" % listener_pid(4689))
        check("address already in use" not in read_text(os.path.join(app.log_dir, "orchestrator.log")) +
              read_text(os.path.join(app.log_dir, "orchestrator-error.log")),
              "the new backend got its port")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        if orphan and not dead(orphan):
            os.kill(orphan, signal.SIGKILL)
    return app.close()


def killed_with_shells():
    """SIGKILL leaves the tabs' shells to the next start, which ends them."""
    app = AppRun("zx-hung-shells-")
    mark = random.randint(100000, 999999)
    try:
        driver = app.start()
        pid = app_pid(driver)
        found, folders = open_terminals(app, driver, 2, mark)
        os.kill(pid, signal.SIGKILL)
        check(wait_until(lambda: dead(pid), timeout=10), "SIGKILL ends the app")
        check(len(jobs(mark)) == 2, "the tabs' jobs, which ignore the hang-up, outlive the app: %r" % jobs(mark))
        app.start()
        check(wait_until(lambda: not jobs(mark), timeout=20), "the next start ended them: %r" % jobs(mark))
        check(all(not os.path.exists(f) for f in folders), "their private kubeconfig folders are gone")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        for j in jobs(mark):
            os.kill(j, signal.SIGKILL)
    return app.close()


def run():
    status = 0
    for part in (stopped_first, error_window_first, another_display, killed_with_forking_backend,
                 killed_with_shells):
        print("--", part.__name__, flush=True)
        status = part() or status
    return status


if __name__ == "__main__":
    sys.exit(smoke_main(run))
