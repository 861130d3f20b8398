#!/usr/bin/env python3
"""The home screen inside the real desktop application, under Xvfb and WebKit.

The application starts its two companions as it does for users: the real service
(zephranox-operator) on a kubeconfig whose contexts point at the fake API server, and the
orchestrator test double in place of the orchestrator. The splash page hands over to "main",
whose home screen must list the contexts; choosing one and pressing Connect opens the
dashboard address. A screenshot of the home screen is kept. Then a config map's YAML tab opens
in the code editor (its lazy chunks and worker come from the embedded assets): the text is
highlighted, a typed edit is saved, and the fake API server holds the change. A deployment's
canvas tab draws its graph.

Usage: home_smoke_test.py <zephranox executable> <zephranox-operator executable> [screenshot dir]
The page reaches the companions on the fixed ports 4688 and 4689, so the run needs them to
itself: CTest runs it in a network namespace of its own (desktop/test/private_network.sh). It
fails when they are taken all the same or when Xvfb, WebKitWebDriver or node is missing. Everything else binds port 0, and the
run has its own HOME and X server.
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import traceback
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from zxtest import (FAILURES, ROOT, Driver, ProbeServer, app_env, check, dead, finish,  # noqa: E402
                    free_port, png_distinct_colours, read_text, start_xvfb, wait_until,
                    write_companion)

APP = os.path.abspath(sys.argv[1])
OPERATOR = os.path.abspath(sys.argv[2])
SHOTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
CONTEXTS = ["dev-cluster", "kind-staging", "prod-eu"]
FIXED_PORTS = (4688, 4689)


def ports_free():
    for port in FIXED_PORTS:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def kubeconfig(url):
    lines = ["apiVersion: v1", "kind: Config", "preferences: {}", "clusters:"]
    lines += ["- name: %s\n  cluster:\n    server: %s" % (c, url) for c in CONTEXTS]
    lines.append("users:")
    lines += ["- name: %s\n  user: {}" % c for c in CONTEXTS]
    lines.append("contexts:")
    lines += ["- name: %s\n  context:\n    cluster: %s\n    user: %s" % (c, c, c) for c in CONTEXTS]
    lines.append("current-context: %s\n" % CONTEXTS[0])
    return "\n".join(lines)


def start_fake_apiserver(tmp, lifetime=300):
    proc = subprocess.Popen(
        ["node", os.path.join(ROOT, "tests", "fake-apiserver", "src", "main.js"), "--port", "0",
         "--control-port", "-1", "--exit-on-stdin-close", "--lifetime-seconds", str(lifetime)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, "apiserver.log"), "w"))
    line = proc.stdout.readline()
    try:
        return proc, json.loads(line)["url"]
    except (ValueError, KeyError):
        proc.kill()
        raise RuntimeError("the fake API server did not start: %r" % line)


COMPANION = """#!/bin/sh
echo $$ > '{rec}/{name}.pid'
exec {command}
"""


def make_companions(tmp, rec):
    """The companions where the application looks for them: the real service, and the
    orchestrator double on its default port 4689."""
    commands = {
        "operator": "'%s'" % OPERATOR,
        "orchestrator": "node '%s'" % os.path.join(ROOT, "tests", "fake-orchestrator", "fake-orchestrator.mjs"),
    }
    root = os.path.join(tmp, "resources")
    for name, command in commands.items():
        write_companion(root, name, COMPANION.format(rec=rec, name=name, command=command))
    return root


def seed(api_url, yaml_text):
    req = urllib.request.Request(api_url + "/__fake/seed", data=yaml_text.encode(), method="POST")
    with urllib.request.urlopen(req, timeout=5) as r:
        r.read()


def fake_object(api_url, path):
    try:
        with urllib.request.urlopen(api_url + path, timeout=5) as r:
            return json.loads(r.read())
    except (OSError, ValueError):
        return None


def fake_requests(api_url, path):
    """The requests that reached the fake API server for `path`."""
    try:
        with urllib.request.urlopen(api_url + "/__fake/requests", timeout=5) as r:
            return [q for q in json.loads(r.read()) if q.get("path") == path]
    except (OSError, ValueError):
        return []


# ---------------------------------------------------------------- page helpers

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def text_of(driver):
    return driver.script("return document.body ? document.body.innerText : '';") or ""


def click(driver, finder, *args):
    """Clicks, with the driver's real pointer, the element that the script `finder` returns."""
    el = driver.script(finder, *args)
    if not isinstance(el, dict) or ELEMENT not in el:
        return False
    r = driver.req("POST", "/session/%s/element/%s/click" % (driver.session, el[ELEMENT]), {})
    return r is not None and r.get("value") is None


def type_into(driver, finder, text):
    """Sends the keys to the element as a user types them."""
    el = driver.script(finder)
    if not isinstance(el, dict) or ELEMENT not in el:
        return False
    r = driver.req("POST", "/session/%s/element/%s/value" % (driver.session, el[ELEMENT]), {"text": text})
    return r is not None and r.get("value") is None


CTRL, HOME, END, DOWN, ENTER = "\ue009", "\ue011", "\ue010", "\ue015", "\ue007"
EDITOR_LINES = ("return Array.from(document.querySelectorAll('.monaco-editor .view-lines .view-line'))"
                ".sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))"
                ".map(l => l.textContent.replace(/\\u00a0/g, ' '));")
TOKEN_CLASSES = ("return new Set(Array.from(document.querySelectorAll('.monaco-editor .view-line span span'))"
                 ".map(s => s.className)).size;")

CARD_NAMES = ("return Array.from(document.querySelectorAll('[data-testid=\"cluster-card\"] .font-semibold'))"
              ".map(e => e.textContent);")


def smoke_main(run):
    """Runs `run` once the tools are there and the fixed ports are free."""
    for tool in ("Xvfb", "WebKitWebDriver", "node"):
        if not shutil.which(tool):
            print("FAIL: %s is not installed (scripts/apt lists it)" % tool)
            return 1
    if not ports_free():
        print("FAIL: ports 4688 and 4689 are in use (no private network could be made?)")
        return 1
    return run()


class AppRun:
    """One run of the real application: its own HOME and X server, a kubeconfig whose contexts
    point at the fake API server, the companions recording their pids, and a probe that keeps
    the connectivity check on loopback. The fake API server ends after `lifetime` seconds, so
    that a run whose test was stopped leaves nothing behind."""

    def __init__(self, prefix, lifetime=300):
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        home = os.path.join(self.tmp, "home")
        self.rec = os.path.join(self.tmp, "records")
        os.makedirs(os.path.join(home, ".kube"))
        os.makedirs(self.rec)
        self.log_dir = os.path.join(home, ".local", "state", "com.zephranox.desktop")
        self.app_log = os.path.join(self.log_dir, "zephranox.log")
        self.apiserver, self.api_url = start_fake_apiserver(self.tmp, lifetime)
        config = os.path.join(home, ".kube", "config")
        with open(config, "w") as f:
            f.write(kubeconfig(self.api_url))
        os.chmod(config, 0o600)
        resources = make_companions(self.tmp, self.rec)
        self.probe = ProbeServer()
        self.xvfb, display = start_xvfb(os.path.join(self.tmp, "xvfb.log"))
        # Nothing leaves the machine: the probe and the update check stay on loopback.
        self.env = app_env(display, home, resources, self.probe.port, 1000,
                           "https://127.0.0.1:%d/latest.json" % free_port())
        # The service finds its kubeconfig through the account's home folder unless told.
        self.env["KUBECONFIG"] = config
        # The instance socket and the terminals' private kubeconfigs are the run's own: a start
        # never hands over to another run's application on this machine.
        runtime = os.path.join(self.tmp, "run")
        os.mkdir(runtime, 0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.env["TMPDIR"] = self.tmp
        self.driver_log = open(os.path.join(self.tmp, "driver.log"), "w")
        self.driver = None

    def log_text(self):
        return read_text(self.app_log)

    def pids(self):
        out = []
        for name in ("operator", "orchestrator"):
            try:
                out.append(int(open(os.path.join(self.rec, name + ".pid")).read()))
            except (FileNotFoundError, ValueError):
                pass
        return out

    def start(self):
        """Starts the application until the splash has handed over to main."""
        self.driver = Driver(self.env, self.tmp, self.driver_log)
        self.driver.start(APP)
        check(wait_until(lambda: len(self.pids()) == 2, timeout=20), "both companions started")
        check(wait_until(lambda: "Application initialization complete" in self.log_text(), timeout=40),
              "the splash handed over to main")
        return self.driver

    def past_first_start(self, hash_):
        """The first start offers the theme chooser and the tips: main reloads at `hash_` past
        them. Returns the application's version."""
        ok, version = self.driver.invoke("plugin:app|version")
        check(ok == "ok" and version, "application version: %r" % version)
        self.driver.script("localStorage.setItem('theme_set', 'true');"
                           "localStorage.setItem(arguments[0] + '.featured_update_shown', 'true');"
                           "window.__zxOldPage = true; location.hash = arguments[1]; location.reload();",
                           version, hash_)
        check(wait_until(lambda: self.driver.script(
            "return !window.__zxOldPage && document.readyState === 'complete';"), timeout=20), "main reloaded")
        return version

    def close(self):
        """Ends everything the run started and reports the logs."""
        if self.driver:
            self.driver.stop()
        for pid in self.pids():
            if not dead(pid):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
        self.xvfb.terminate()
        self.xvfb.wait()
        self.apiserver.stdin.close()
        try:
            self.apiserver.wait(10)
        except subprocess.TimeoutExpired:
            self.apiserver.kill()
        self.probe.down()
        return finish(self.tmp, self.log_text(),
                      [os.path.join(self.log_dir, n) for n in ("operator-error.log", "orchestrator.log")])


def main():
    return smoke_main(run)


def run():
    app = AppRun("zx-home-smoke-")
    tmp, api_url, probe = app.tmp, app.api_url, app.probe
    log_text, pids = app.log_text, app.pids
    driver = None

    try:
        driver = app.start()
        check(driver.script("return [location.origin + location.pathname, document.title];") ==
              ["zxapp://localhost/index.html", "Zephranox"], "main shows the embedded entry page")
        app.past_first_start("#/")

        # -- the home screen lists the contexts of the kubeconfig, through the real service
        names = wait_until(lambda: driver.script(CARD_NAMES) or None, timeout=30)
        check(names == CONTEXTS, "the home screen lists the contexts: %r" % names)
        check(wait_until(lambda: "Selected: dev-cluster" in text_of(driver), timeout=10),
              "the kubeconfig's first context is selected")
        check(driver.script("return localStorage.getItem('current-kube-context');") == "dev-cluster",
              "the current context is stored")
        # Each card asks for its cluster's health through the fetch bridge and the service's
        # proxy, which the fake API server answers.
        check(wait_until(lambda: len(fake_requests(api_url, "/healthz")) >= len(CONTEXTS), timeout=15),
              "the health of every card's cluster was asked: %d" % len(fake_requests(api_url, "/healthz")))
        check(wait_until(lambda: "Bad Gateway" not in text_of(driver), timeout=5), "no card is marked unhealthy")
        check(driver.script("return document.querySelector('[aria-label=\"Offline\"]') === null;"),
              "no offline mark while the probe answers")
        # "main" is framed by the system: the title bar draws no second set of window buttons.
        check(driver.invoke("plugin:window|is_decorated", {"label": "main"}) == ("ok", True),
              "main answers that the system decorates it")
        check(driver.script("const bar = document.querySelector('header[data-zx-drag-region]');"
                            "return !!bar && !['Minimize', 'Maximize', 'Restore', 'Close'].some("
                            "  n => bar.querySelector('[aria-label=\"' + n + '\"]'));"),
              "the title bar carries the drag-region marker and no window buttons of its own")

        driver.async_script("const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(d));")
        png = base64.b64decode(driver.get("/session/%s/screenshot" % driver.session)["value"])
        for folder in filter(None, (SHOTS, tmp)):
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "home-webkit.png"), "wb") as f:
                f.write(png)
        check(png_distinct_colours(png) > 20, "the screenshot shows a drawn page")

        # -- choose a context and connect
        check(click(driver, "return Array.from(document.querySelectorAll('[data-testid=\"cluster-card\"]'))[1];"),
              "clicked the second card")
        check(wait_until(lambda: "Selected: kind-staging" in text_of(driver), timeout=10), "kind-staging selected")
        check(click(driver, "return Array.from(document.querySelectorAll('button'))"
                            ".find(b => b.textContent.trim() === 'Connect');"), "clicked Connect")
        hash_now = wait_until(lambda: driver.script("return location.hash;") == "#/dashboard?cluster=kind-staging"
                              and "#/dashboard?cluster=kind-staging", timeout=10)
        check(hash_now, "connect opens the dashboard address: %s" % driver.script("return location.hash;"))
        check(wait_until(lambda: "Switched to: kind-staging" in text_of(driver), timeout=10),
              "the change of context is announced")
        # The notice of the connect leaves the overview's cluster report uncovered.
        boxes = ("const r = e => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; };"
                 "const n = Array.from(document.querySelectorAll('[role=\"status\"]'))"
                 "  .find(e => e.textContent.includes('Switched to: kind-staging'));"
                 "const c = document.querySelector('[data-testid=\"report-card\"]');"
                 "return n && c ? [r(n), r(c)] : null;")
        both = wait_until(lambda: driver.script(boxes), timeout=15)
        check(both and (both[0][2] <= both[1][0] or both[1][2] <= both[0][0] or
                        both[0][3] <= both[1][1] or both[1][3] <= both[0][1]),
              "the connect notice does not cover the cluster report card: %r" % (both,))
        check(driver.script("return localStorage.getItem('current-kube-context');") == "kind-staging",
              "the new current context is stored")
        recent = driver.script("return JSON.parse(localStorage.getItem('home.recent-connected-clusters'));")
        recent = [r["kubeContext"]["name"] for r in recent or []]
        check(recent == ["kind-staging"], "recent connections: %r" % recent)
        check(wait_until(lambda: driver.script(
            "const nav = document.querySelector('nav[aria-label=\"Dashboard\"]');"
            "return !!nav && nav.textContent.includes('kind-staging');"), timeout=10),
              "the dashboard frame shows the current cluster")

        # -- a YAML tab in the code editor: highlighted, and "Save" writes the edit
        seed(api_url, "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: smoke, namespace: default}\ndata: {a: b}\n")
        driver.script("location.hash = '#/dashboard/explore/configmaps/default/smoke?tab=yaml';")
        lines = wait_until(lambda: "data:" in (driver.script(EDITOR_LINES) or []) and driver.script(EDITOR_LINES),
                           timeout=30)
        check(lines and "data:" in lines, "the YAML tab shows the object: %r" % lines)
        check(wait_until(lambda: (driver.script(TOKEN_CLASSES) or 0) >= 2, timeout=15),
              "the YAML is highlighted (%r token classes)" % driver.script(TOKEN_CLASSES))
        textarea = "return document.querySelector('.monaco-editor textarea');"
        if lines and "data:" in lines:
            # Each send ends with the modifiers released.
            check(type_into(driver, textarea, CTRL + HOME), "moved to the first line")
            keys = DOWN * lines.index("data:") + END + ENTER + "  added: smoke"
            check(type_into(driver, textarea, keys), "typed an edit into the editor")
        check(wait_until(lambda: "Unsaved changes" in text_of(driver), timeout=10), "the edit is marked unsaved")
        # The assist panel's diff of the unsaved edit, drawn by the diff editor in this engine.
        check(click(driver, "return Array.from(document.querySelectorAll('button'))"
                            ".find(b => b.textContent.trim() === 'Assist');"), "opened the assist panel")
        check(wait_until(lambda: click(driver, "return Array.from(document.querySelectorAll('[role=\"tab\"]'))"
                                               ".find(t => t.textContent.trim() === 'Diff');"), timeout=10),
              "opened the assist panel's diff")
        diff = ("const d = document.querySelector('[data-diff]');"
                "return d && d.querySelector('.monaco-diff-editor .view-line') ? d.innerText : '';")
        check(wait_until(lambda: "1 addition(s)" in (driver.script(diff) or ""), timeout=30),
              "the diff is drawn and counts the edit: %r" % (driver.script(diff) or "")[:200])
        # Its icons (the hidden-lines bar, the added line's mark) come from the editor's icon font.
        icons = ("return Array.from(document.fonts).filter(f => f.family.replace(/[\"']/g, '') === 'codicon')"
                 ".map(f => f.status).join(',');")
        check(wait_until(lambda: driver.script(icons) == "loaded", timeout=15),
              "the editor's icon font has loaded: %r" % driver.script(icons))
        png = base64.b64decode(driver.get("/session/%s/screenshot" % driver.session)["value"])
        for folder in filter(None, (SHOTS, tmp)):
            with open(os.path.join(folder, "yaml-diff-webkit.png"), "wb") as f:
                f.write(png)
        check(click(driver, "return Array.from(document.querySelectorAll('button'))"
                            ".find(b => b.textContent.trim() === 'Save');"), "clicked Save")
        check(wait_until(lambda: "ConfigMap updated successfully" in text_of(driver), timeout=15),
              "the save is announced: %r" % text_of(driver)[-400:])
        saved = wait_until(lambda: (fake_object(api_url, "/api/v1/namespaces/default/configmaps/smoke") or {})
                           .get("data", {}).get("added") == "smoke", timeout=10)
        check(saved, "the fake API server holds the edit: %r" %
              fake_object(api_url, "/api/v1/namespaces/default/configmaps/smoke"))
        png = base64.b64decode(driver.get("/session/%s/screenshot" % driver.session)["value"])
        for folder in filter(None, (SHOTS, tmp)):
            with open(os.path.join(folder, "yaml-webkit.png"), "wb") as f:
                f.write(png)

        # -- a deployment's canvas tab: the graph of the object is drawn on its canvas
        seed(api_url, "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: smoke-web, namespace: default}\n"
                      "spec:\n  replicas: 1\n  selector: {matchLabels: {app: smoke-web}}\n"
                      "  template:\n    metadata: {labels: {app: smoke-web}}\n"
                      "    spec: {containers: [{name: web, image: nginx:1.25}]}\n")
        driver.script("location.hash = '#/dashboard/explore/deployments/default/smoke-web?tab=canvas';")
        drawn = ("const view = document.querySelector('[data-testid=\"resource-graph\"]');"
                 "if (!view || view.textContent.includes('Loading resource graph...')) return 0;"
                 "return Array.from(view.querySelectorAll('canvas')).filter(c => c.width > 0 && c.height > 0).length;")
        check(wait_until(lambda: (driver.script(drawn) or 0) > 0, timeout=30),
              "the canvas tab draws the graph: %r" % driver.script(
                  "const v = document.querySelector('[data-testid=\"resource-graph\"]');"
                  "return v ? Array.from(v.querySelectorAll('canvas')).map(c => [c.width, c.height]) : null;"))
        check("Error:" not in (driver.script("const v = document.querySelector('[data-testid=\"resource-graph\"]');"
                                             "return v ? v.textContent : '';") or ""),
              "the canvas tab shows no error")

        # -- the title bar marks the machine offline once the connectivity probe goes unanswered
        probe.down()
        check(wait_until(lambda: driver.script("return document.querySelector('[aria-label=\"Offline\"]') !== null;"),
                         timeout=20), "the offline mark follows the desktop's connectivity monitor")

        # -- exit: closing main ends the application, which stops its companions
        started = pids()
        driver.req("DELETE", "/session/%s" % driver.session)
        driver.session = None
        check(wait_until(lambda: "Process cleanup completed" in log_text(), timeout=20), "exit clean-up ran")
        check(wait_until(lambda: all(dead(p) for p in started), timeout=10), "the companions were stopped")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        result = app.close()
    return result

if __name__ == "__main__":
    sys.exit(main())
