#!/usr/bin/env python3
"""The real desktop application from its start to its end, with its real companions (the service on a
kubeconfig of the fake API server, and the orchestrator test double), under Xvfb and WebKit.

- Another account ("nobody") that listens on a companion's port first, on either family: the app
  starts no companion, tells why (which port, which account, what to do), and the stranger gets
  no request at all.
- A program of this account that is not the service on 4688: the app does not start, and names
  the program and what to do.
- A service of this account that an earlier app left behind on 4688 is stopped, and the new one
  gets the port.
- A second start on the same X server hands over and ends; the first one's service stays.
- SIGHUP with two terminal tabs whose jobs ignore the hang-up, and the X server going away with
  one: no job, no private kubeconfig folder and no companion is left.
- SIGKILL: the service is gone within a second.
- Another account that takes the assistant's port after the start, with no backend installed: a
  key typed and verified reaches no one, and the screen says the backend is not running.
- The service SIGKILLed mid-session and another account on its port: the page's requests reach
  no one and get the reason, the page says the service ended; once the port is free again the
  app has its service back and says so.
- The user's environment naming a proxy on a port another account holds: nothing meant for this
  machine (the page's bridged requests, its own WebSockets) goes through it.

Usage: lifecycle_test.py <zephranox executable> <zephranox-operator executable>
The page reaches the companions on the fixed ports 4688 and 4689, so CTest runs it in a network
namespace of its own (desktop/test/private_network.sh).
"""
import os
import pwd
import random
import shutil
import signal
import subprocess
import sys
import threading
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zxtest import (FAILURES, Driver, check, dead, listener_pid, read_text, save_screenshot, start_xvfb,  # noqa: E402
                    wait_until)
from home_smoke_test import APP, OPERATOR, SHOTS, AppRun, click, smoke_main, text_of, type_into  # noqa: E402
from hostile_page_test import screen_png  # noqa: E402
import xwatch  # noqa: E402
from terminal_panel_test import ENTER, button  # noqa: E402
from chat_smoke_test import DRAWER_TEXT, ask  # noqa: E402

ACTIVE_INPUT = ("return Array.from(document.querySelectorAll('[data-terminal-panel] [data-terminal-view]'))"
                ".find(v => v.parentElement.style.visibility !== 'hidden')"
                "?.querySelector('.xterm-helper-textarea');")
NEWEST_SHOWN = ("const v = Array.from(document.querySelectorAll('[data-terminal-panel] [data-terminal-view]'));"
                "return v.length === %d && v[v.length - 1].parentElement.style.visibility !== 'hidden';")
ACTIVE_SCREEN = ("return Array.from(document.querySelectorAll('[data-terminal-panel] [data-terminal-view]'))"
                 ".find(v => v.parentElement.style.visibility !== 'hidden')"
                 "?.querySelector('.xterm-rows')?.innerText || '';")

# A listener that writes one line for every connection it accepts, with what came first on it.
STRANGER = """import socket, sys, time
family = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET
s = socket.socket(family)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
# With a third argument the port is taken as soon as it is free.
while True:
    try:
        s.bind((sys.argv[1], int(sys.argv[2])))
        break
    except OSError:
        if len(sys.argv) < 4:
            raise
        time.sleep(0.002)
s.listen(16)
print('up', flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(2)
    try:
        first = c.recv(200).split(b'\\r\\n')[0].decode(errors='replace')
    except OSError:
        first = ''
    print('request ' + first, flush=True)
    c.close()
"""


class Stranger:
    """A listener of the account nobody on `address`:`port`; `requests` holds what reached it."""

    def __init__(self, address, port, when_free=False):
        nobody = pwd.getpwnam("nobody")

        def drop():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        # The system's own interpreter: the account may not reach one in root's home.
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", STRANGER, address, str(port)] +
                                     (["when-free"] if when_free else []), preexec_fn=drop,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd="/")
        self.up = False
        self.requests = []
        if not when_free:
            self.up = self.proc.stdout.readline().strip() == "up"
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.strip() == "up":
                self.up = True
            else:
                self.requests.append(line.strip())

    def heard(self):
        """What came first on each connection that brought anything at all."""
        return [r for r in self.requests if r != "request"]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def jobs(mark):
    """The ids of the processes that run `sleep <mark>`."""
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if f.read().split(b"\0")[:2] == [b"sleep", str(mark).encode()] and not dead(int(pid)):
                    out.append(int(pid))
        except OSError:
            continue
    return out


def parent(pid):
    return int(read_text("/proc/%d/stat" % pid).rsplit(")", 1)[-1].split()[1])


def environ(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
    except OSError:
        return {}


def app_pid(driver):
    """The application that the driver started."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if parent(int(pid)) == driver.proc.pid and os.path.realpath("/proc/%s/exe" % pid) == APP:
                return int(pid)
        except (OSError, IndexError, ValueError):
            continue
    return None


def window_named(display, name):
    out = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    return ('"%s"' % name) in out


def open_terminals(app, driver, count, mark):
    """`count` terminal tabs on the selected cluster, each running a job that ignores the hang-up;
    gives (jobs, the folders of the tabs' private kubeconfigs)."""
    app.past_first_start("#/")
    check(wait_until(lambda: "Selected: dev-cluster" in text_of(driver), timeout=30), "dev-cluster is selected")
    check(wait_until(lambda: click(driver, "return document.querySelector('button[title^=\"Toggle Terminal\"]');"),
                     timeout=20), "opened the terminal panel")
    for i in range(count):
        if i:
            check(click(driver, button("New Tab (⌘T)")), "opened the New Tab menu")
            check(wait_until(lambda: click(driver, "return Array.from(document.querySelectorAll('[role=\"menuitem\"]'))"
                                                   ".find(m => m.textContent.trim() === 'New Terminal');"), timeout=10),
                  "chose New Terminal")
        # The new tab's view is the one shown before its prompt is looked for, not the last tab's.
        check(wait_until(lambda: driver.script(NEWEST_SHOWN % (i + 1)), timeout=20), "tab %d is shown" % i)
        check(wait_until(lambda: any(c in (driver.script(ACTIVE_SCREEN) or "") for c in "$#"), timeout=30),
              "tab %d: the prompt shows" % i)
        check(type_into(driver, ACTIVE_INPUT, "trap '' HUP; sleep %d" % mark + ENTER), "tab %d: started the job" % i)
        check(wait_until(lambda: len(jobs(mark)) == i + 1, timeout=20), "tab %d: the job runs" % i)
    found = jobs(mark)
    folders = [os.path.dirname(environ(parent(j)).get(b"KUBECONFIG", b"").decode()) for j in found]
    check(len(folders) == count and all(f and os.path.isdir(f) for f in folders),
          "each tab's shell has a private kubeconfig: %r" % folders)
    return found, folders


def nothing_left(what, app, mark, folders, companions):
    check(wait_until(lambda: not jobs(mark), timeout=20), "%s: no terminal job is left: %r" % (what, jobs(mark)))
    check(all(not os.path.exists(f) for f in folders), "%s: no private kubeconfig folder is left" % what)
    check(wait_until(lambda: all(dead(p) for p in companions), timeout=20),
          "%s: no companion is left: %r" % (what, [p for p in companions if not dead(p)]))


# ---------------------------------------------------------------- the runs


def strangers_first():
    """Another account on a companion's port, on each family: the app does not start there."""
    app = AppRun("zx-lifecycle-stranger-")
    try:
        for address, port, name in (("127.0.0.1", 4688, "operator"), ("::1", 4688, "operator"),
                                    ("::", 4688, "operator"), ("127.0.0.1", 4689, "orchestrator")):
            where = "[%s]:%d" % (address, port) if ":" in address else "%s:%d" % (address, port)
            stranger = Stranger(address, port)
            check(stranger.up, "nobody listens on %s" % where)
            out_path = os.path.join(app.tmp, "app-%s-%d.out" % (address.replace(":", "_"), port))
            screen = xwatch.Display(app.env["DISPLAY"])
            with open(out_path, "w") as out:
                proc = subprocess.Popen([APP], env=app.env, cwd=app.tmp, stdout=out, stderr=subprocess.STDOUT)
            try:
                mapped = screen.next_map(30)
                said = wait_until(lambda: "held by the account" in read_text(out_path), timeout=30)
                text = read_text(out_path)
                check(said and ("(%s): %s is held by the account \"nobody\"" % (name, where)) in text
                      and "Stop the program that listens on port %d" % port in text,
                      "%s: the app says why it cannot start: %r" % (where, text[-600:]))
                check(mapped and wait_until(lambda: window_named(app.env["DISPLAY"], "Zephranox"), timeout=20),
                      "%s: the reason shows in a window" % where)
                # Drawn: the text and the button, not one flat colour.
                frame = mapped and wait_until(lambda: (lambda f: f if f and len(f.colours(3)) > 20 else None)(
                    screen.grab(mapped[0])), timeout=20)
                check(frame, "%s: the window is drawn" % where)
                if frame:
                    for folder in filter(None, (SHOTS, app.tmp)):
                        os.makedirs(folder, exist_ok=True)
                        with open(os.path.join(folder, "start-error-%d.png" % port), "wb") as f:
                            f.write(screen_png(frame))
                check(not app.pids(), "%s: no companion was started: %r" % (where, app.pids()))
                proc.send_signal(signal.SIGTERM)
                try:
                    code = proc.wait(20)
                except subprocess.TimeoutExpired:
                    code = None
                check(code == 1, "%s: the app ends on SIGTERM with status 1: %r" % (where, code))
                check(stranger.requests == [], "%s: the stranger got no request: %r" % (where, stranger.requests))
            finally:
                screen.close()
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                stranger.stop()
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    return app.close()


def own_program_on_service_port():
    """A program of this account that is not the service holds 4688: the app does not start, and
    says which program it is and what to do."""
    app = AppRun("zx-lifecycle-own-")
    holder = subprocess.Popen(["/usr/bin/python3", "-c", STRANGER, "127.0.0.1", "4688"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, cwd="/")
    try:
        check(holder.stdout.readline().strip() == "up", "a program of ours listens on 4688")
        out_path = os.path.join(app.tmp, "app-own.out")
        with open(out_path, "w") as out:
            proc = subprocess.Popen([APP], env=app.env, cwd=app.tmp, stdout=out, stderr=subprocess.STDOUT)
        try:
            said = wait_until(lambda: "a program of yours that is not Zephranox's service" in read_text(out_path),
                              timeout=30)
            text = read_text(out_path)
            check(said and "127.0.0.1:4688 is held by %s (PID %d)" % (os.path.realpath("/usr/bin/python3"), holder.pid)
                  in text and "Stop it" in text, "the app names the program and what to do: %r" % text[-600:])
            check(wait_until(lambda: window_named(app.env["DISPLAY"], "Zephranox"), timeout=20),
                  "the reason shows in a window")
            check(not app.pids(), "no companion was started: %r" % app.pids())
            check(holder.poll() is None, "the program was left running")
            proc.send_signal(signal.SIGTERM)
            try:
                code = proc.wait(20)
            except subprocess.TimeoutExpired:
                code = None
            check(code == 1, "the app ends on SIGTERM with status 1: %r" % code)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        holder.kill()
        holder.wait()
    return app.close()


def left_behind_then_hang_up():
    """A service that an earlier app left behind gives the port up; a second start on the same X
    server hands over; SIGHUP ends everything."""
    app = AppRun("zx-lifecycle-hup-")
    mark = random.randint(100000, 999999)
    orphan_log = open(os.path.join(app.tmp, "orphan.log"), "w")
    orphan = subprocess.Popen([OPERATOR], env=app.env, stdout=orphan_log, stderr=subprocess.STDOUT,
                              start_new_session=True)
    try:
        check(wait_until(lambda: listener_pid(4688) == orphan.pid, timeout=20), "a left-behind service holds 4688")
        driver = app.start()
        check(orphan.poll() is not None, "the left-behind service was stopped")
        # Said before the log file is open: on the app's standard error, which the driver keeps.
        check("Stopping an earlier operator (PID %d" % orphan.pid in read_text(os.path.join(app.tmp, "driver.log")),
              "the app says it stopped it")
        service = app.pids()[0] if app.pids() else None
        check(service and wait_until(lambda: listener_pid(4688) == service, timeout=20),
              "the app's own service listens on 4688")
        companions = app.pids()
        pid = app_pid(driver)
        check(pid is not None, "found the application's process")
        found, folders = open_terminals(app, driver, 2, mark)

        # A second start on the same X server hands over to the first, and ends.
        second = subprocess.run([APP], env=app.env, cwd=app.tmp, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=60)
        check(second.returncode == 0, "the second start ends: %r" % second.stdout[-400:])
        check(app.pids() == companions and all(not dead(p) for p in companions),
              "the second start started no companion and left the first's running")

        os.kill(pid, signal.SIGHUP)
        check(wait_until(lambda: dead(pid), timeout=30), "SIGHUP ends the app")
        text = app.log_text()
        idx = [text.find(s) for s in ("Received SIGHUP", "App is exiting...", "Process cleanup completed")]
        check(all(i >= 0 for i in idx) and idx == sorted(idx), "SIGHUP runs the exit clean-up: %r" % idx)
        nothing_left("SIGHUP", app, mark, folders, companions)
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        if orphan.poll() is None:
            orphan.kill()
        orphan.wait()
        for j in jobs(mark):
            os.kill(j, signal.SIGKILL)
    return app.close()


def display_lost():
    """The X server goes away: the same clean-up as a close."""
    app = AppRun("zx-lifecycle-display-")
    mark = random.randint(100000, 999999)
    try:
        driver = app.start()
        companions = app.pids()
        pid = app_pid(driver)
        found, folders = open_terminals(app, driver, 1, mark)
        app.xvfb.kill()
        app.xvfb.wait()
        check(wait_until(lambda: dead(pid), timeout=30), "the app ends with its display")
        check("Lost the connection to the display" in app.log_text(), "the app says it lost the display")
        nothing_left("display lost", app, mark, folders, companions)
        # The next run of the harness needs a display of its own.
        app.xvfb, app.env["DISPLAY"] = start_xvfb(os.path.join(app.tmp, "xvfb-2.log"))
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        for j in jobs(mark):
            os.kill(j, signal.SIGKILL)
    return app.close()


def killed():
    """SIGKILL: nothing of the app runs on, yet its companions end with it."""
    app = AppRun("zx-lifecycle-kill-")
    try:
        driver = app.start()
        companions = app.pids()
        pid = app_pid(driver)
        check(len(companions) == 2 and pid, "the app and its companions run")
        os.kill(pid, signal.SIGKILL)
        check(wait_until(lambda: dead(companions[0]), timeout=1.0, step=0.02),
              "the service is gone within a second of SIGKILL")
        check(wait_until(lambda: all(dead(p) for p in companions), timeout=5), "the orchestrator is gone too")
        check(wait_until(lambda: listener_pid(4688) is None, timeout=5), "nothing listens on 4688 any longer")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    return app.close()


BRIDGED = ("const done = arguments[arguments.length - 1];"
           "fetch(arguments[0], {method: arguments[1], body: arguments[2]})"
           "  .then(r => done('answered ' + r.status), e => done('refused ' + String(e && e.message || e)));")


def shown_toasts(driver):
    """The notices shown now, each with its whole text (the page cuts a long one short)."""
    return driver.script("return Array.from(document.querySelectorAll('li[role=status]'))"
                         ".map(e => e.textContent).join('\\n');") or ""


def backend_port_taken_later():
    """No backend installed; after the start another account listens on 4689. A key typed and
    verified reaches no one, and the screen says why."""
    app = AppRun("zx-lifecycle-nobackend-")
    stranger = None
    try:
        backend = os.path.join(app.env["ZEPHRANOX_RESOURCES_DIR"], "bin", "orchestrator")
        shutil.rmtree(backend)
        app.driver = Driver(app.env, app.tmp, app.driver_log)
        app.driver.start(APP)
        driver = app.driver
        check(wait_until(lambda: "Application initialization complete" in app.log_text(), timeout=40),
              "the splash handed over to main")
        stranger = Stranger("127.0.0.1", 4689)
        check(stranger.up, "nobody listens on 127.0.0.1:4689")
        app.past_first_start("#/settings/models")
        check(wait_until(lambda: click(driver, "return Array.from(document.querySelectorAll('button'))"
                                               ".find(b => b.textContent.trim().startsWith('API Keys'));"), timeout=30),
              "the API Keys section opens")
        check(wait_until(lambda: click(driver, "return document.querySelector('[aria-label=\"OpenAI enabled\"]');"),
                         timeout=30), "the OpenAI switch is there")
        check(wait_until(lambda: type_into(driver, "return document.getElementById('openai-key');",
                                           "sk-zx-test-secret"), timeout=20), "a key is typed")
        check(click(driver, "return Array.from(document.querySelectorAll('button'))"
                            ".find(b => b.textContent.trim() === 'Verify');"), "Verify is pressed")
        said = wait_until(lambda: "The assistant's backend is not running" in shown_toasts(driver), timeout=30)
        toasts = shown_toasts(driver)
        check(said and "held by the account \"nobody\"" in toasts,
              "the screen says the backend is not running, and who holds its port: %r" % toasts)
        check("saved successfully" not in text_of(driver), "the screen does not say the key was saved")
        save_screenshot(driver, (SHOTS, app.tmp), "no-backend-stranger.png")
        # The page's other roads to the port: the bridged fetch, any spelling of the address.
        for url in ("http://127.0.0.1:4689/orchestrator/api/config", "http://2130706433:4689/orchestrator/api/config",
                    "http://[::ffff:127.0.0.1]:4689/orchestrator/api/config"):
            answer = driver.async_script(BRIDGED, url, "PATCH", '{"apiKey":"sk-zx-test-secret"}')
            check(isinstance(answer, str) and answer.startswith("refused The assistant's backend is not running"),
                  "%s is refused with the reason: %r" % (url, answer))
        # A chat message, with the cluster's context, goes nowhere either.
        tried = len(stranger.requests)
        check(wait_until(lambda: click(driver, "return document.querySelector('button[aria-label=\"Open Assistant\"]');"),
                         timeout=20), "the assistant opens")
        check(wait_until(lambda: ask(driver, "which secrets does prod hold?"), timeout=20), "a question is asked")
        said = wait_until(lambda: "is held by the account \"nobody\"" in (driver.script(DRAWER_TEXT) or ""),
                          timeout=30)
        answer = driver.script(DRAWER_TEXT) or ""
        check(said and "The assistant's backend is not reachable" in answer and "start it" not in answer,
              "the assistant says why its backend cannot be reached, and not to start it: %r" % answer[-400:])
        save_screenshot(driver, (SHOTS, app.tmp), "no-backend-chat.png")
        check(len(stranger.requests) > tried, "the question was sent for (and stopped after connecting)")
        check(stranger.heard() == [], "the stranger got nothing: %r" % stranger.heard())
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        if stranger:
            stranger.stop()
    return app.close()


def service_killed_mid_session():
    """The service SIGKILLed while the app runs, and another account on its port at once: nothing
    reaches that account, the page says the service ended, and once the port is free the app has
    its service back and says so."""
    app = AppRun("zx-lifecycle-restart-")
    stranger = None
    try:
        # The first attempt is tried while the stranger holds the port, the next after it left.
        app.env["ZEPHRANOX_RESTART_PAUSE_MS"] = "1500"
        driver = app.start()
        app.past_first_start("#/")
        service = app.pids()[0] if app.pids() else None
        check(service and wait_until(lambda: listener_pid(4688) == service, timeout=20), "the service listens")
        check(wait_until(lambda: "answered 200" == driver.async_script(
            BRIDGED, "http://127.0.0.1:4688/api/v1/contexts", "GET", None), timeout=20), "the page reaches the service")
        stranger = Stranger("127.0.0.1", 4688, when_free=True)
        os.kill(service, signal.SIGKILL)
        check(wait_until(lambda: stranger.up, timeout=10), "nobody took 127.0.0.1:4688")
        check(wait_until(lambda: "Zephranox's service ended" in shown_toasts(driver), timeout=20),
              "the page says the service ended: %r" % shown_toasts(driver))
        answer = driver.async_script(BRIDGED, "http://127.0.0.1:4688/api/v1/kubeconfig", "POST", "token: zx-secret")
        check(isinstance(answer, str) and answer.startswith("refused Zephranox's service is not running: "
                                                             "127.0.0.1:4688 is held by the account \"nobody\""),
              "the bridge answers with the reason: %r" % answer)
        save_screenshot(driver, (SHOTS, app.tmp), "service-ended-stranger.png")
        check(wait_until(lambda: "cannot start again (attempt 1 of 3)" in app.log_text(), timeout=20),
              "the first restart is refused while another account holds the port")
        log = app.log_text()
        check("The operator (PID %d) was killed by signal 9" % service in log, "the log says how the service ended")
        check("127.0.0.1:4688 is held by the account \"nobody\"" in log, "the log says who holds the port")
        heard = stranger.heard()
        stranger.stop()
        check(heard == [], "the stranger got nothing: %r" % heard)
        check(wait_until(lambda: "Zephranox's service restarted" in shown_toasts(driver), timeout=30),
              "the page says the service restarted: %r" % shown_toasts(driver))
        restarted = app.pids()[0] if app.pids() else None
        check(restarted and restarted != service and listener_pid(4688) == restarted,
              "the app's new service holds the port: %r" % restarted)
        check("started again with PID %d" % restarted in app.log_text(), "the log says it started again")
        check(wait_until(lambda: "answered 200" == driver.async_script(
            BRIDGED, "http://127.0.0.1:4688/api/v1/contexts", "GET", None), timeout=20),
              "the page reaches the new service")
        save_screenshot(driver, (SHOTS, app.tmp), "service-restarted.png")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        if stranger:
            stranger.stop()
    return app.close()


# A WebSocket of the page's own engine (the road its watches take): how it ended.
PAGE_SOCKET = ("const done = arguments[arguments.length - 1];"
               "const s = new WebSocket(arguments[0]);"
               "s.onopen = () => { s.close(); done('open'); };"
               "s.onclose = () => done('closed');")


def proxy_of_another_account():
    """The user's environment names a proxy whose port another account holds: the page's bridged
    requests, its own WebSockets and the app's reach the companions directly, and the proxy
    gets nothing meant for this machine."""
    app = AppRun("zx-lifecycle-proxy-")
    stranger = Stranger("127.0.0.1", 3128)
    try:
        check(stranger.up, "nobody listens on 127.0.0.1:3128")
        # Only the app's environment names the proxy (the test's driver reaches the app's
        # automation without one): a wrapper sets it and becomes the app.
        wrapper = os.path.join(app.tmp, "zephranox-behind-proxy")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nunset no_proxy NO_PROXY\n")
            for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"):
                f.write("export %s=http://127.0.0.1:3128\n" % name)
            f.write('exec "%s" "$@"\n' % APP)
        os.chmod(wrapper, 0o755)
        app.driver = Driver(app.env, app.tmp, app.driver_log)
        app.driver.start(wrapper)
        driver = app.driver
        check(wait_until(lambda: "Application initialization complete" in app.log_text(), timeout=40),
              "the splash handed over to main")
        app.past_first_start("#/")
        check(wait_until(lambda: "answered 200" == driver.async_script(
            BRIDGED, "http://127.0.0.1:4688/api/v1/contexts", "GET", None), timeout=20),
              "the page reaches the service")
        ended = driver.async_script(PAGE_SOCKET, "ws://127.0.0.1:4688/api/v1/clusters/none/api/v1/pods?watch=1")
        check(ended in ("open", "closed"), "the page's own WebSocket ended: %r" % ended)
        # Requests for other hosts go through the user's proxy, as the user chose.
        local = [r for r in stranger.requests if any(h in r for h in ("127.0.0.1", "localhost", "[::1]"))]
        check(local == [], "the proxy got nothing for this machine: %r" % local)
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        stranger.stop()
    return app.close()


def run():
    status = 0
    for part in (strangers_first, own_program_on_service_port, backend_port_taken_later, service_killed_mid_session,
                 proxy_of_another_account, left_behind_then_hang_up, display_lost, killed):
        print("--", part.__name__, flush=True)
        status = part() or status
    return status


if __name__ == "__main__":
    sys.exit(smoke_main(run))
