#!/usr/bin/env python3
"""A tour of every screen of the real desktop application, under Xvfb and WebKit.

The application runs with its real companions (the service on a kubeconfig of the fake API
server, seeded with the demo world of tests/demo, and the orchestrator test double). The tour
visits the home screen, the overview, every resource list, one detail page of each seeded kind
with each of its tabs, logs, the terminal panel with a local shell, port forwards, Helm, the
spotlight search, the graph view, monitoring and cost, the security screens, the settings and
the assistant drawer. On each screen:
  - no page error and no console error;
  - every visible select, input, textarea and button that shows text is readable: in the
    screenshot, its text pixels reach WCAG's 4.5:1 against its background (a blank box fails);
  - the screen shows its content (a text it must show).
It saves one screenshot per screen into the screenshot folder and prints the list. A few
screens with selects are seen again in the light theme.

Usage: tour_test.py <zephranox executable> <zephranox-operator executable> <screenshot dir>
Runs in a network namespace of its own (desktop/test/private_network.sh), as the other tests
of the real application with its companions.
"""
import base64
import json
import os
import subprocess
import sys
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zxtest import FAILURES, ROOT, Pointer, check, wait_until  # noqa: E402
from home_smoke_test import AppRun, click, seed, smoke_main, text_of, type_into  # noqa: E402

SHOTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
CONTRAST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "contrast.mjs")
WORLD = os.path.join(ROOT, "tests", "demo", "world.yaml")
MIN_CONTRAST = 4.5
# A control that shows only a symbol (an icon such as "+" or "☾") is a graphical object to WCAG.
MIN_ICON_CONTRAST = 3.0
CLUSTER = "dev-cluster"

# Page errors and console errors, recorded from the moment the hook is installed.
ERROR_HOOK = """
if (!window.__zxTourErrors) {
  window.__zxTourErrors = [];
  const push = (kind, text) => window.__zxTourErrors.push(kind + ': ' + text);
  const original = console.error;
  console.error = function (...args) {
    push('console', args.map((a) => (a instanceof Error ? a.message : String(a))).join(' '));
    return original.apply(this, args);
  };
  window.addEventListener('error', (e) => push('page', e.message));
  window.addEventListener('unhandledrejection', (e) => push('page', String(e.reason && e.reason.message || e.reason)));
}
"""
EDITOR_DRAWN = "return document.querySelectorAll('.monaco-editor .view-lines .view-line').length > 0;"
TAKE_ERRORS = "const e = window.__zxTourErrors || []; window.__zxTourErrors = []; return e;"

# The visible form controls that show a text, topmost where they are drawn: their boxes less
# the border (and for a select, its arrow).
CONTROLS = """
const out = [];
for (const el of document.querySelectorAll('select, input, textarea, button')) {
  if (el.disabled || el.getAttribute('aria-disabled') === 'true') continue;
  if (el.tagName === 'INPUT' && ['checkbox', 'radio', 'range', 'color', 'file', 'hidden'].includes(el.type)) continue;
  const r = el.getBoundingClientRect();
  if (r.width < 12 || r.height < 12) continue;
  if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) continue;
  const style = getComputedStyle(el);
  if (style.visibility !== 'visible') continue;
  let text = '';
  if (el.tagName === 'SELECT') text = el.selectedOptions[0] ? el.selectedOptions[0].textContent : '';
  else if (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') text = el.value || el.placeholder || '';
  else text = el.innerText || '';
  text = text.trim();
  if (!text) continue;
  const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!top || !(top === el || el.contains(top))) continue;
  const arrow = el.tagName === 'SELECT' ? 26 : 0;
  out.push({x: r.left + 2, y: r.top + 2, w: Math.max(1, r.width - 4 - arrow), h: r.height - 4,
            words: /[\\p{L}\\p{N}]/u.test(text),
            what: el.tagName.toLowerCase() + ' "' + text.replace(/\\s+/g, ' ').slice(0, 40) + '"'});
}
return out;
"""

# Every resource list of the sidebar, with a name it must show where the demo world has one.
LISTS = [
    ("nodes", "fake-node"), ("namespaces", "payments"), ("events", "BackOff"),
    ("pods", "storefront-frontend-"), ("deployments", "storefront-frontend"), ("daemonsets", "node-exporter"),
    ("statefulsets", "postgres"), ("replicasets", "cart-api-"), ("replicationcontrollers", "Replication Controllers"),
    ("jobs", "db-migrate"), ("cronjobs", "nightly-report"), ("configmaps", "storefront-config"),
    ("secrets", "payments-keys"), ("resourcequotas", "Resource Quotas"), ("limitranges", "Limit Ranges"),
    ("horizontalpodautoscalers", "Horizontal Pod Autoscalers"), ("verticalpodautoscalers", "Vertical Pod Autoscalers"),
    ("poddisruptionbudgets", "Pod Disruption Budgets"), ("priorityclasses", "Priority Classes"),
    ("runtimeclasses", "Runtime Classes"), ("leases", "Leases"),
    ("mutatingwebhookconfigurations", "Mutating"), ("validatingwebhookconfigurations", "Validating"),
    ("services", "cart-api"), ("endpoints", "payments-api"), ("ingresses", "shop-edge"),
    ("ingressclasses", "Ingress Classes"), ("networkpolicies", "Network Policies"),
    ("persistentvolumeclaims", "Persistent Volume Claims"), ("persistentvolumes", "Persistent Volumes"),
    ("storageclasses", "Storage Classes"), ("serviceaccounts", "Service Accounts"), ("clusterroles", "Cluster Roles"),
    ("roles", "Roles"), ("clusterrolebindings", "Cluster Role Bindings"), ("rolebindings", "Role Bindings"),
    ("customresources", "demo.example.com"),
]

# One object of each seeded kind: (plural, namespace or None, name); a pod's name is found.
DETAILS = [
    ("nodes", None, "fake-node-1"), ("namespaces", None, "shop"), ("pods", "shop", None),
    ("deployments", "shop", "storefront-frontend"), ("replicasets", "shop", None), ("statefulsets", "payments", "postgres"),
    ("daemonsets", "monitoring", "node-exporter"), ("jobs", "shop", "db-migrate"), ("cronjobs", "shop", "nightly-report"),
    ("services", "shop", "storefront-frontend"), ("endpoints", "shop", "cart-api"), ("ingresses", "shop", "shop-edge"),
    ("configmaps", "shop", "storefront-config"), ("secrets", "payments", "payments-keys"),
]

# The other screens of the dashboard and the settings: (name, address, a text it must show).
SCREENS = [
    ("helm-charts", "#/dashboard/explore/charts", "Charts"),
    ("helm-releases", "#/dashboard/explore/releases", "storefront"),
    ("port-forwards", "#/dashboard/explore/portforwards", "Port Forward"),
    ("monitoring", "#/dashboard/monitoring", "Monitoring"),
    ("cost", "#/dashboard/cost", "Cost"),
    ("image-security", "#/dashboard/security/image-security", "Image Security"),
    ("vulnerability-report", "#/dashboard/security/vulnerability-report", "Vulnerability"),
    ("audit-report", "#/dashboard/security/audit-report", "Audit"),
    ("cluster-report", "#/dashboard/cluster-report", "Report"),
    ("investigations", "#/dashboard/investigations", "Investigations"),
    ("ai-editor", "#/dashboard/editor", "Editor"),
    ("talk-to-cluster", "#/dashboard/talk2cluster", "Cluster"),
    ("runbooks", "#/dashboard/runbooks", "Runbooks"),
    ("settings-general", "#/settings/general", "Language"),
    ("settings-models", "#/settings/models", "Models"),
    ("settings-account", "#/settings/account", "Account"),
    ("settings-kubeconfig", "#/settings/kubeconfig", "Kubeconfig"),
    ("settings-shortcuts", "#/settings/shortcuts", "Shortcuts"),
    ("settings-appearance", "#/settings/appearance", "Appearance"),
    ("settings-indexing", "#/settings/indexing", "Index"),
    ("settings-mcp", "#/settings/mcp", "MCP"),
    ("settings-network", "#/settings/networks", "Network"),
    ("settings-support", "#/settings/support", "Support"),
    ("settings-updates", "#/settings/updates", "Update"),
]

# What the application logs, as errors, of a piece the demo world leaves out: an update server,
# the orchestrator's cluster configuration and the cost service (OpenCost).
ABSENT_IN_THIS_WORLD = ("console: Update check failed", "console: Cluster '%s' configuration not found" % CLUSTER,
                        "console: Failed to fetch OpenCost status")

# No finite animation or transition is running.
SETTLED = ("return document.getAnimations().filter(a => a.playState === 'running' &&"
           " a.effect && a.effect.getTiming().iterations !== Infinity).length === 0;")

FEATURE_ITEMS = ("Monitoring", "Overview", "Security", "Image Security", "Audit Report", "Vulnerability Reports")
SIDEBAR_CURRENT = ("return Array.from(document.querySelectorAll('nav[aria-label=\"Dashboard\"] [aria-current=\"page\"]'))"
                   ".map(e => e.textContent.trim());")


class Tour:
    def __init__(self, app):
        self.app = app
        self.driver = app.driver
        self.shots = []
        self.folder = SHOTS or os.path.join(app.tmp, "screenshots")
        os.makedirs(self.folder, exist_ok=True)

    def go(self, address):
        self.driver.script("location.hash = arguments[0];", address)

    def screenshot(self, name):
        self.driver.async_script("const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(d));")
        value = self.driver.get("/session/%s/screenshot" % self.driver.session)["value"]
        if not isinstance(value, str):
            raise RuntimeError("no screenshot of %s: %r" % (name, value))
        png = base64.b64decode(value)
        path = os.path.join(self.folder, "tour-%02d-%s.png" % (len(self.shots) + 1, name))
        with open(path, "wb") as f:
            f.write(png)
        self.shots.append(path)
        return path

    def measure(self, path, boxes):
        out = subprocess.run(["node", CONTRAST], input=json.dumps({"png": path, "boxes": boxes}).encode(),
                             capture_output=True, timeout=60, check=True).stdout
        return json.loads(out)

    def look(self, name, expect, wait=20):
        """Checks the screen shown now: its content, its errors and its controls."""
        shown = wait_until(lambda: expect in text_of(self.driver), timeout=wait)
        # Let what the screen asked for arrive before it is judged.
        wait_until(lambda: not self.driver.script(
            "return /Loading|Fetching|Refreshing/.test(document.body.innerText);"), timeout=5)
        check(shown, "%s: shows %r" % (name, expect))
        # Drawers and dialogs slide in: the screen is judged once they stand still.
        wait_until(lambda: self.driver.script(SETTLED), timeout=5)
        # A screen still being painted (a frame behind its page) is seen again, a few times.
        for attempt in range(4):
            if attempt:
                self.shots.pop()
            path = self.screenshot(name)
            boxes = self.driver.script(CONTROLS) or []
            unreadable = []
            if boxes:
                for box, result in zip(boxes, self.measure(path, boxes)):
                    if result["ratio"] < (MIN_CONTRAST if box["words"] else MIN_ICON_CONTRAST):
                        unreadable.append("%s %.2f:1 (text %s on %s)" % (box["what"], result["ratio"], result["text"],
                                                                         result["background"]))
            if not unreadable:
                break
        check(not unreadable, "%s: %d controls readable%s" % (name, len(boxes), "; unreadable: " + "; ".join(unreadable)
                                                              if unreadable else ""))
        errors = [e for e in self.driver.script(TAKE_ERRORS) or [] if not e.startswith(ABSENT_IN_THIS_WORLD)]
        check(not errors, "%s: no page or console error%s" % (name, ": %r" % errors if errors else ""))
        return path

    def visit(self, name, address, expect, wait=20):
        self.go(address)
        return self.look(name, expect, wait)

    def visit_editor(self, name, address, expect):
        """A screen with the YAML editor, judged once the editor has drawn its text."""
        self.go(address)
        check(wait_until(lambda: self.driver.script(EDITOR_DRAWN), timeout=30), "%s: the editor draws its text" % name)
        return self.look(name, expect)

    def tabs(self):
        value = self.driver.script(
            "return Array.from(document.querySelectorAll('[role=\"tablist\"][aria-label$=\" tabs\"] [role=\"tab\"], "
            "[role=\"tablist\"][aria-label$=\" tabs\"] button')).map(t => t.textContent.trim());")
        # A driver error comes back as an object: there are no tabs to read then.
        return value if isinstance(value, list) else []

    def detail(self, plural, namespace, name):
        address = "#/dashboard/explore/%s/%s" % (plural, "%s/%s" % (namespace, name) if namespace else name)
        self.go(address)
        check(wait_until(lambda: name in text_of(self.driver) and self.tabs(), timeout=20),
              "%s detail: %s shows with its tabs" % (plural, name))
        # The tabs of the page before may still be drawn for a moment: they are read once the
        # tab bar has stopped changing.
        steady(self.tabs)
        for label in self.tabs():
            # The tab bar may be drawn again while the page loads: the click is tried until it lands.
            check(wait_until(lambda: click(self.driver, "return Array.from(document.querySelectorAll("
                                           "'[role=\"tablist\"][aria-label$=\" tabs\"] [role=\"tab\"], "
                                           "[role=\"tablist\"][aria-label$=\" tabs\"] button'))"
                                           ".find(t => t.textContent.trim() === arguments[0]);", label), timeout=5),
                  "%s detail: opened the tab %s" % (plural, label))
            self.look("%s-%s" % (plural, label.lower().replace(" ", "-")), name if label != "Logs" else "", wait=10)


def steady(read, timeout=10):
    """Polls `read` until two reads in a row agree (the view has stopped moving)."""
    last = [object()]

    def same():
        now = read()
        agreed = now == last[0]
        last[0] = now
        return agreed

    return wait_until(same, timeout=timeout, step=0.25)


def first_name(api_url, path, prefix):
    import urllib.request
    with urllib.request.urlopen(api_url + path, timeout=5) as r:
        items = json.loads(r.read()).get("items", [])
    names = sorted(i["metadata"]["name"] for i in items if i["metadata"]["name"].startswith(prefix))
    return names[0] if names else None


def main():
    return smoke_main(run)


def run():
    app = AppRun("zx-tour-")
    tour = None
    pointer = None
    prometheus = None
    try:
        with open(WORLD) as f:
            seed(app.api_url, f.read())
        # The monitoring stack's Prometheus: the double, behind its service's proxy.
        prometheus = subprocess.Popen(["node", os.path.join(ROOT, "tests", "fake-prometheus", "fake-prometheus.mjs"),
                                       "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = prometheus.stdout.readline().decode()
        check(line.startswith("listening "), "the Prometheus double listens: %r" % line)
        seed(app.api_url, "apiVersion: v1\nkind: Service\nmetadata:\n  name: kube-prometheus-stack-prometheus\n"
                          "  namespace: monitoring\n  annotations: {fake.zx/proxy-target: 'http://127.0.0.1:%s'}\n"
                          "spec: {ports: [{port: 9090}]}\n" % line.split()[-1])
        driver = app.start()
        app.past_first_start("#/")
        driver.script(ERROR_HOOK)
        tour = Tour(app)

        # -- home: the cluster chooser
        tour.look("home", "dev-cluster", wait=30)
        check(click(driver, "return document.querySelector('[data-testid=\"cluster-card\"]');"), "chose dev-cluster")
        check(click(driver, "return Array.from(document.querySelectorAll('button')).find(b => b.textContent.trim() === 'Connect');"),
              "clicked Connect")
        check(wait_until(lambda: driver.script("return location.hash;").startswith("#/dashboard"), timeout=15),
              "connect opens the dashboard")
        tour.look("overview", "Cluster Overview", wait=30)

        # -- every resource list, then one detail page of each seeded kind with each of its tabs
        pods_ready = wait_until(lambda: first_name(app.api_url, "/api/v1/namespaces/shop/pods", "storefront-frontend-"),
                                timeout=60)
        check(pods_ready, "the fake's controllers made the demo world's pods")
        for plural, expect in LISTS:
            tour.visit("list-" + plural, "#/dashboard/explore/" + plural, expect)
        check(click(driver, "return Array.from(document.querySelectorAll('button, li, div'))"
                            ".reverse().find(e => e.textContent.trim().startsWith('Widget') && e.offsetParent);"),
              "chose the Widget kind")
        tour.look("customresources-widgets", "blue-widget")
        for plural, namespace, name in DETAILS:
            if name is None:
                prefix = "storefront-frontend-"
                path = "/api/v1/namespaces/shop/pods" if plural == "pods" else "/apis/apps/v1/namespaces/shop/replicasets"
                name = first_name(app.api_url, path, prefix)
            if name:
                tour.detail(plural, namespace, name)

        # -- Helm, security and the rest of the dashboard's screens; the sidebar follows the route
        for name, address, expect in SCREENS:
            tour.visit(name, address, expect)
            if name in ("audit-report", "vulnerability-report", "monitoring"):
                current = driver.script(SIDEBAR_CURRENT) or []
                check(not [c for c in current if c not in FEATURE_ITEMS],
                      "%s: the sidebar marks no resource list (such as Helm Charts): %r" % (name, current))

        # -- search: the spotlight
        tour.go("#/dashboard")
        wait_until(lambda: "Cluster Overview" in text_of(driver), timeout=20)
        driver.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true, bubbles: true}));")
        spotlight = "return document.querySelector('input[placeholder*=\"Spotlight\"]');"
        check(wait_until(lambda: driver.script(spotlight), timeout=10), "the spotlight opens")
        check(type_into(driver, spotlight, "storefront"), "typed a search")
        tour.look("search", "storefront-frontend", wait=20)
        driver.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")

        # -- the graph view: it follows the dark theme, and a wheel notch zooms by a visible step
        tour.go("#/dashboard/explore/deployments/shop/storefront-frontend?tab=canvas")
        zoom = "const c = document.querySelector('[data-testid=\"graph-canvas\"]'); return c && c.getAttribute('data-zoom');"
        check(wait_until(lambda: driver.script(zoom), timeout=30), "the graph is drawn")
        steady(lambda: driver.script(zoom))
        path = tour.look("graph", "storefront-frontend")
        box = driver.script("const r = document.querySelector('[data-testid=\"graph-canvas\"]').getBoundingClientRect();"
                            "return {x: r.left + 4, y: r.top + 4, w: 24, h: 24};")
        background = tour.measure(path, [box])[0]["background"]
        check(background and sum(background) < 3 * 90, "the graph's canvas is dark in the dark theme: %r" % background)
        pointer = Pointer(app.env["DISPLAY"])
        centre = driver.script("const r = document.querySelector('[data-testid=\"graph-canvas\"]').getBoundingClientRect();"
                               "return [r.left + r.width / 2, r.top + r.height / 2];")
        pointer.move(*centre)
        before = float(driver.script(zoom) or 0)
        pointer.wheel(up=True)
        check(before and wait_until(lambda: float(driver.script(zoom)) != before, timeout=5), "a wheel notch zooms the graph")
        step = float(driver.script(zoom) or 0) / (before or 1)
        check(1.08 <= step <= 1.25, "a wheel notch zooms by a visible step: %.3fx" % step)

        # -- the terminal panel with a local shell; the editor's "+" stays clear of it
        tour.go("#/dashboard/explore/pods")
        wait_until(lambda: "storefront-frontend-" in text_of(driver), timeout=20)
        check(click(driver, "return document.querySelector('button[title^=\"Toggle Terminal\"]');"), "opened the terminal panel")
        screen = "const s = document.querySelector('.xterm-screen, .xterm-rows'); return s ? s.textContent : '';"
        check(wait_until(lambda: any(c in (driver.script(screen) or "") for c in "$#"), timeout=20), "the local shell's prompt shows")
        tour.look("terminal", "Terminal")
        overlap = driver.script(
            "const p = document.querySelector('[data-terminal-panel]') ; "
            "const b = Array.from(document.querySelectorAll('button')).find(x => x.textContent.trim() === '+' && x.className.includes('rounded-full'));"
            "if (!p || !b) return 'missing: ' + !!p + ' ' + !!b;"
            "const q = p.getBoundingClientRect(), r = b.getBoundingClientRect();"
            "return r.bottom > q.top && r.top < q.bottom && r.right > q.left && r.left < q.right;")
        check(overlap is False, "the editor's + button does not cover the terminal panel: %r" % overlap)
        click(driver, "return document.querySelector('button[title^=\"Toggle Terminal\"]');")

        # -- the assistant drawer
        check(click(driver, "return document.querySelector('button[aria-label=\"Open Assistant\"]');"), "opened the assistant")
        tour.look("assistant", "Hello! from Zephranox")
        check(click(driver, "return document.querySelector('button[aria-label=\"Close assistant\"]');"), "closed the assistant")

        # -- the light theme: the screens with selects again
        # The stored theme, as the title bar's switch leaves it, and a fresh page (no pointer resting
        # on the switch).
        driver.script("localStorage.setItem('theme-mode', 'light'); window.__zxOldPage = true; location.reload();")
        check(wait_until(lambda: driver.script("return !window.__zxOldPage && document.readyState === 'complete';"),
                         timeout=20), "main reloaded in the light theme")
        driver.script(ERROR_HOOK)
        check(wait_until(lambda: driver.script("return document.documentElement.classList.contains('light');"), timeout=10),
              "the light theme is on")
        tour.visit("light-overview", "#/dashboard", "Cluster Overview")
        tour.visit("light-settings-general", "#/settings/general", "Language")
        tour.visit("light-helm-releases", "#/dashboard/explore/releases", "storefront")
        tour.visit("light-image-security", "#/dashboard/security/image-security", "Image Security")
        pod = first_name(app.api_url, "/api/v1/namespaces/shop/pods", "storefront-frontend-")
        tour.visit_editor("light-pod-yaml", "#/dashboard/explore/pods/shop/%s?tab=yaml" % pod, pod)
        tour.visit("light-pod-logs", "#/dashboard/explore/pods/shop/%s?tab=logs" % pod, "listening on :8080")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        if pointer:
            pointer.close()
        if prometheus:
            prometheus.kill()
            prometheus.wait()
        if tour:
            print("screenshots (%d):" % len(tour.shots))
            for path in tour.shots:
                print("  " + path)
        result = app.close()
    return result


if __name__ == "__main__":
    sys.exit(main())
