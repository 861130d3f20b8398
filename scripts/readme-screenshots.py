#!/usr/bin/env python3
"""Takes the README's screenshots (docs/images) of the real app on the world of `make demo`.

It starts what `make demo` starts, the demo world (tests/demo/demo.mjs) and the assistant's
stand-in (tests/demo/assistant.mjs) in a home folder of its own, and the app on them, under a
private Xvfb and driven through WebKitWebDriver: past the first start's dialogs, on the context
"zephranox-demo", it waits for each screen to show its figures and for every notice to go, then
saves the overview, a pod's logs and a deployment's graph.

Usage: scripts/readme-screenshots.py [build folder]
The app reaches the service and the assistant on the fixed ports 4688 and 4689: run it where
they are free, or under desktop/test/private_network.sh.
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "desktop", "test"))
from zxtest import Driver, ProbeServer, app_env, free_port, start_xvfb, wait_until  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
OUT = os.path.join(ROOT, "docs", "images")
CONTEXT = "zephranox-demo"
ARCH = os.uname().machine


def text(driver):
    return driver.script("return document.body ? document.body.innerText : '';") or ""


def quiet(driver):
    """No notice over the page."""
    return not driver.script("return document.querySelector('[data-sonner-toast], [role=\"status\"] li, "
                             "[data-radix-toast-viewport] li');")


def shoot(driver, name, expect, timeout=60):
    if not wait_until(lambda: all(e in text(driver) for e in expect) and quiet(driver), timeout=timeout):
        raise RuntimeError("%s did not show %r" % (name, expect))
    driver.async_script("const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(d));")
    time.sleep(1)  # the last figures' transitions
    png = base64.b64decode(driver.get("/session/%s/screenshot" % driver.session)["value"])
    with open(os.path.join(OUT, name + ".png"), "wb") as f:
        f.write(png)
    print("saved", os.path.join("docs", "images", name + ".png"))


def main():
    tmp = tempfile.mkdtemp(prefix="zx-readme-shots-")
    home = os.path.join(tmp, "home")
    os.makedirs(home, mode=0o700)
    resources = os.path.join(tmp, "resources")
    for name, command in (("operator", "exec '%s'" % os.path.join(BUILD, "internal/operator/zephranox-operator")),
                          ("orchestrator", "exec node '%s' --port 4689" % os.path.join(ROOT, "tests/demo/assistant.mjs"))):
        folder = os.path.join(resources, "bin", name)
        os.makedirs(folder)
        path = os.path.join(folder, "zephranox-%s-%s-unknown-linux-gnu" % (name, ARCH))
        with open(path, "w") as f:
            f.write("#!/bin/sh\n%s\n" % command)
        os.chmod(path, 0o755)
    world = subprocess.Popen(["node", os.path.join(ROOT, "tests/demo/demo.mjs"), "--home", home],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ready = json.loads(world.stdout.readline())
    probe = ProbeServer()
    xvfb, display = start_xvfb()
    env = app_env(display, home, resources, probe.port, 10000, "https://127.0.0.1:%d/latest.json" % free_port())
    env["KUBECONFIG"] = ready["kubeconfig"]
    env["PATH"] = os.path.join(ROOT, "tools", "bin") + ":" + env["PATH"]
    driver = Driver(env, tmp)
    try:
        driver.start(os.path.join(BUILD, "desktop", "zephranox"))
        wait_until(lambda: driver.script("return document.readyState === 'complete' && !!document.body;"), timeout=40)
        ok, version = driver.invoke("plugin:app|version")
        driver.script("localStorage.setItem('theme_set', 'true');"
                      "localStorage.setItem(arguments[0] + '.featured_update_shown', 'true');"
                      "location.hash = '#/dashboard?cluster=' + arguments[1]; location.reload();", version, CONTEXT)
        shoot(driver, "overview", ["Cluster Overview", CONTEXT, "%"])
        pods = json.loads(subprocess.run(
            ["kubectl", "--kubeconfig", ready["kubeconfig"], "get", "pods", "-n", "shop", "-o", "json"],
            capture_output=True, text=True, check=True).stdout)["items"]
        pod = next(p["metadata"]["name"] for p in pods if p["metadata"]["name"].startswith("storefront-frontend-"))
        driver.script("location.hash = arguments[0];", "#/dashboard/explore/pods/shop/%s?tab=logs" % pod)
        shoot(driver, "logs", ["INFO GET"])
        driver.script("location.hash = arguments[0];",
                      "#/dashboard/explore/deployments/shop/storefront-frontend?tab=canvas")
        wait_until(lambda: driver.script("return !!document.querySelector('[data-testid=\"graph-canvas\"]');"),
                   timeout=30)
        shoot(driver, "graph", ["storefront-frontend"])
    finally:
        driver.stop()
        xvfb.terminate()
        world.stdin.close()
        world.wait(20)
        probe.down()
        subprocess.run(["pkill", "-f", os.path.join(ROOT, "tests/demo/assistant.mjs")], check=False)


if __name__ == "__main__":
    main()
