#!/usr/bin/env python3
"""Terminals on a cluster in the real desktop application, with its real companions (the service on
a kubeconfig of the fake API server, and the orchestrator test double), under Xvfb and WebKit.

The user's .bashrc and .profile export another kubeconfig, as set-up guides tell users to, and the
.bashrc then starts bash again by exec. A terminal opened on dev-cluster names dev-cluster all the
same; it is the shell the user's own terminal gives (the alias kept in .bashrc alone works), and
helm on the PATH the app was started with is found. After the app has moved to
kind-staging, the shell of that tab exits and "Start New Shell" brings it back on dev-cluster,
while a new tab opens on kind-staging. The pod screen's "Shell" then runs kubectl exec in the pod
from a terminal on the app's cluster, where the user's files would point kubectl at a dead server
and define an alias named kubectl. Once kind-staging has gone from the kubeconfig, "Start New
Shell" in that tab says why it cannot start.

Usage: terminal_cluster_test.py <zephranox executable> <zephranox-operator executable> [screenshot dir]
The page reaches the companions on the fixed ports 4688 and 4689, so CTest runs it in a network
namespace of its own (desktop/test/private_network.sh).
"""
import base64
import os
import sys
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zxtest import FAILURES, check, wait_until  # noqa: E402
from home_smoke_test import SHOTS, AppRun, click, seed, smoke_main, text_of, type_into  # noqa: E402
from terminal_panel_test import ENTER, SCREEN, TERMINAL_INPUT, button  # noqa: E402

ACTIVE_INPUT = ("return Array.from(document.querySelectorAll('[data-terminal-panel] [data-terminal-view]'))"
                ".find(v => v.parentElement.style.visibility !== 'hidden')"
                "?.querySelector('.xterm-helper-textarea');")
VIEW_ID = "return document.querySelector('[data-terminal-view]')?.getAttribute('data-terminal-view');"
ACTIVE_SCREEN = ("return Array.from(document.querySelectorAll('[data-terminal-panel] [data-terminal-view]'))"
                 ".find(v => v.parentElement.style.visibility !== 'hidden')"
                 "?.querySelector('.xterm-rows')?.innerText || '';")


def current_context(driver, mark):
    """What kubectl in the shown terminal names as its context, read from the screen."""
    check(type_into(driver, ACTIVE_INPUT, "kubectl config current-context; echo %s''x" % mark + ENTER),
          "asked kubectl for its context (%s)" % mark)
    found = wait_until(lambda: (mark + "x") in (driver.script(ACTIVE_SCREEN) or "").replace("%s''x" % mark, ""),
                       timeout=30)
    if not found:
        return None
    lines = [line.strip() for line in (driver.script(ACTIVE_SCREEN) or "").splitlines()]
    end = max(i for i, line in enumerate(lines) if line == mark + "x")
    return lines[end - 1] if end > 0 else None


def screenshot(driver, name):
    driver.async_script("const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(d));")
    png = driver.get("/session/%s/screenshot" % driver.session).get("value")
    if isinstance(png, str):
        folder = SHOTS or "/tmp"
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(base64.b64decode(png))


def main():
    return smoke_main(run)


def run():
    app = AppRun("zx-terminal-cluster-")
    home = app.env["HOME"]
    app.env["SHELL"] = "/bin/bash"
    app.env["TMPDIR"] = app.tmp
    with open(os.path.join(home, ".kube", "config")) as f:
        mine = f.read()
    with open(os.path.join(home, ".kube", "other"), "w") as f:
        # Another cluster, which no terminal here may reach.
        f.write(mine.replace("dev-cluster", "elsewhere").replace(app.api_url, "https://127.0.0.1:1"))
    line = 'export KUBECONFIG="$HOME/.kube/other"\n'
    with open(os.path.join(home, ".bashrc"), "w") as f:
        # Where chsh is not allowed a .bashrc starts the shell the user wants: here bash again.
        f.write(line + "alias zxmark='echo marked-by-''bashrc'\n"
                'if [ -z "$AGAIN" ]; then export AGAIN=1; exec bash; fi\n')
    with open(os.path.join(home, ".profile"), "w") as f:
        f.write(line)
    # A tool on the PATH the app was started with, in a folder no start-up file names.
    tools = os.path.join(app.tmp, "tools")
    os.makedirs(tools)
    with open(os.path.join(tools, "helm"), "w") as f:
        f.write("#!/bin/sh\necho helm-on-the-''app-path\n")
    os.chmod(os.path.join(tools, "helm"), 0o755)
    app.env["PATH"] = tools + ":" + app.env.get("PATH", os.environ["PATH"])
    try:
        driver = app.start()
        app.past_first_start("#/")
        check(wait_until(lambda: "Selected: dev-cluster" in text_of(driver), timeout=30), "dev-cluster is selected")

        # -- a terminal on dev-cluster, over the user's start-up files
        check(wait_until(lambda: click(driver, "return document.querySelector('button[title^=\"Toggle Terminal\"]');"),
                         timeout=20), "opened the terminal panel")
        check(wait_until(lambda: driver.script(TERMINAL_INPUT), timeout=20), "the terminal widget is there")
        check(wait_until(lambda: any(c in (driver.script(SCREEN) or "") for c in "$#"), timeout=30), "the shell's prompt shows")
        first = current_context(driver, "one")
        check(first == "dev-cluster", "kubectl in the tab names dev-cluster: %r" % first)
        check(type_into(driver, ACTIVE_INPUT, "zxmark; helm; echo again-''$AGAIN" + ENTER), "typed the alias and helm")
        check(wait_until(lambda: all(t in (driver.script(ACTIVE_SCREEN) or "")
                                     for t in ("marked-by-bashrc", "helm-on-the-app-path", "again-1")), timeout=20),
              "in the bash the .bashrc started, its alias works and helm is found: %r"
              % (driver.script(ACTIVE_SCREEN) or "")[-400:])
        screenshot(driver, "terminal-cluster-dev.png")

        # -- the app moves to kind-staging; the tab's shell exits and starts again
        check(click(driver, "return Array.from(document.querySelectorAll('[data-testid=\"cluster-card\"]'))[1];"),
              "clicked the second card")
        check(wait_until(lambda: "Selected: kind-staging" in text_of(driver), timeout=10), "kind-staging selected")
        check(click(driver, button("Connect")), "clicked Connect")
        check(wait_until(lambda: "Switched to: kind-staging" in text_of(driver), timeout=10), "the app is on kind-staging")
        session = driver.script(VIEW_ID)
        check(type_into(driver, ACTIVE_INPUT, "exit" + ENTER), "typed exit")
        check(wait_until(lambda: click(driver, button("Start New Shell")), timeout=20), "chose Start New Shell")
        check(wait_until(lambda: driver.script(VIEW_ID) not in (None, session), timeout=20), "the tab holds a new session")
        check(wait_until(lambda: any(c in (driver.script(ACTIVE_SCREEN) or "") for c in "$#"), timeout=30), "the new shell's prompt shows")
        again = current_context(driver, "two")
        check(again == "dev-cluster", "the tab came back on dev-cluster: %r" % again)
        screenshot(driver, "terminal-cluster-new-shell.png")

        # -- a new tab takes the app's cluster
        check(click(driver, button("New Tab (⌘T)")), "opened the New Tab menu")
        check(wait_until(lambda: click(driver, "return Array.from(document.querySelectorAll('[role=\"menuitem\"]'))"
                                               ".find(m => m.textContent.trim() === 'New Terminal');"), timeout=10),
              "chose New Terminal")
        check(wait_until(lambda: any(c in (driver.script(ACTIVE_SCREEN) or "") for c in "$#"), timeout=30), "the new tab's prompt shows")
        other = current_context(driver, "three")
        check(other == "kind-staging", "the new tab is on kind-staging: %r" % other)

        # -- the pod screen's Shell types kubectl exec into a terminal on the app's cluster; an alias
        # named kubectl in the user's files does not change it
        with open(os.path.join(home, ".bashrc"), "a") as f:
            f.write("alias kubectl='echo aliased-kubectl'\n")
        seed(app.api_url, "apiVersion: v1\nkind: Pod\nmetadata: {name: web, namespace: shop}\n"
                          "spec: {containers: [{name: app, image: nginx}]}\nstatus: {phase: Running}\n")
        driver.script("location.hash = '#/dashboard/explore/pods/shop/web';")
        check(wait_until(lambda: click(driver, button("Shell")), timeout=30), "clicked the pod's Shell")
        check(wait_until(lambda: "Shell: web" in (driver.script(
            "return document.querySelector('[data-terminal-panel] [role=\"tab\"][aria-selected=\"true\"]')"
            "?.textContent || '';") or ""), timeout=20), "the pod shell's tab is shown")
        check(wait_until(lambda: "kubectl exec" in (driver.script(ACTIVE_SCREEN) or ""), timeout=20),
              "kubectl exec was typed")
        check(type_into(driver, ACTIVE_INPUT, "hostname" + ENTER), "typed hostname in the pod")
        check(wait_until(lambda: "\nweb" in (driver.script(ACTIVE_SCREEN) or ""), timeout=30),
              "the shell runs in the pod: %r" % (driver.script(ACTIVE_SCREEN) or "")[-400:])
        screenshot(driver, "terminal-cluster-pod-shell.png")

        # -- kind-staging goes from the kubeconfig: Start New Shell in the pod shell's tab says why
        path = os.path.join(home, ".kube", "config")
        with open(path) as f:
            config = f.read()
        with open(path + ".new", "w") as f:
            f.write(config.replace("kind-staging", "renamed-staging"))
        os.replace(path + ".new", path)
        # One exit leaves the pod, the next ends the tab's shell.
        ended = False
        for _ in range(4):
            type_into(driver, ACTIVE_INPUT, "exit" + ENTER)
            if wait_until(lambda: driver.script(button("Start New Shell")), timeout=5):
                ended = True
                break
        check(ended, "the pod shell's tab has ended")
        check(click(driver, button("Start New Shell")), "chose Start New Shell again")
        reason = "return document.querySelector('[data-terminal-ended]')?.textContent || '';"
        check(wait_until(lambda: "Could not start a new shell" in (driver.script(reason) or "")
                         and "kind-staging" in (driver.script(reason) or ""), timeout=20),
              "the tab says why no shell starts: %r" % driver.script(reason))
        screenshot(driver, "terminal-cluster-context-gone.png")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    return app.close()


if __name__ == "__main__":
    sys.exit(main())
