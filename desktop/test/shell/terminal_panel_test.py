#!/usr/bin/env python3
"""The terminal panel and a browser pane inside the real desktop application (Xvfb, WebKit).

Stand-in companions answer the splash page's checks; the panel runs on the application's own
terminal sessions and browser panes. Keys are typed with WebDriver into the terminal widget:
`echo zx$((6*7))` shows zx42, fifty fast keys arrive in order, and after `exit` the tab stays.
A browser tab then loads a loopback page typed without its scheme, and the address bar shows it.
A terminal on the context dev2 names dev2 although the user's .bashrc and .profile export another
kubeconfig. Quitting the application with two tabs (and that terminal) running jobs that ignore
the hang-up ends the jobs and removes the terminal's private kubeconfig.

Usage: terminal_panel_test.py <path of the zephranox executable>
The splash page probes the fixed ports 4688 and 4689, so CTest runs it in a network namespace
of its own (desktop/test/private_network.sh); everything else binds port 0.
"""
import base64
import os
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from zxtest import (FAILURES, CheckServers, Driver, PageServer, Pointer, ProbeServer, app_env, check, dead,  # noqa: E402
                    finish, free_port, make_companions, read_text, start_xvfb, wait_until)

APP = os.path.abspath(sys.argv[1])
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ENTER = "\ue007"


def element(driver, finder, *args):
    el = driver.script(finder, *args)
    return el[ELEMENT] if isinstance(el, dict) and ELEMENT in el else None


def click(driver, finder, *args):
    el = element(driver, finder, *args)
    if not el:
        return False
    r = driver.req("POST", "/session/%s/element/%s/click" % (driver.session, el), {})
    return r is not None and r.get("value") is None


def type_into(driver, finder, text):
    """Sends the keys to the element as a user types them."""
    el = element(driver, finder)
    if not el:
        return False
    r = driver.req("POST", "/session/%s/element/%s/value" % (driver.session, el), {"text": text})
    return r is not None and r.get("value") is None


def button(label):
    return ("return Array.from(document.querySelectorAll('button'))"
            ".find(b => b.textContent.trim() === %r || b.getAttribute('aria-label') === %r);" % (label, label))


TERMINAL_INPUT = "return document.querySelector('[data-terminal-panel] .xterm-helper-textarea');"
terminal_tabs = ("return Array.from(document.querySelectorAll('[data-terminal-panel] [role=\"tab\"]'))"
                 ".filter(t => t.querySelector('[aria-label=\"Add to Chat\"]')).length;")
SCREEN = ("return Array.from(document.querySelectorAll('[data-terminal-panel] .xterm-rows > div'))"
          ".map(r => r.textContent).join('\\n');")


KUBECONFIG = """apiVersion: v1
kind: Config
current-context: dev2
clusters:
- name: one
  cluster: {server: "https://127.0.0.1:1"}
users:
- name: u
  user: {token: t}
contexts:
- name: dev
  context: {cluster: one, user: u}
- name: dev2
  context: {cluster: one, user: u}
"""


CONTROL, SHIFT = "\ue009", "\ue008"
SELECTED = ("return window.getSelection().toString() || "
            "document.querySelector('[data-terminal-panel] .xterm-helper-textarea').value;")


def word_centre(driver, word):
    """The centre, in the page, of `word` on a line of the terminal's output that holds it after
    an echo's own line."""
    return driver.script(
        "const rows = Array.from(document.querySelectorAll('[data-terminal-panel] .xterm-rows > div'));"
        "const row = rows.reverse().find(r => r.textContent.includes(arguments[0]) && !r.textContent.includes('echo'));"
        "if (!row) return null;"
        "const walk = document.createTreeWalker(row, NodeFilter.SHOW_TEXT); let at = row.textContent.indexOf(arguments[0]);"
        "for (let n = walk.nextNode(); n; n = walk.nextNode()) {"
        "  if (at < n.data.length) { const range = document.createRange();"
        "    range.setStart(n, at); range.setEnd(n, Math.min(n.data.length, at + arguments[0].length));"
        "    const r = range.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; }"
        "  at -= n.data.length; }"
        "return null;", word)


def double_click(mouse, at):
    """A double click of the X server's own pointer at the page point `at` (the window sits at the
    screen's corner: Xvfb has no window manager)."""
    if not at:
        return False
    mouse.move(*at)
    mouse.click(1, count=2)
    return True


def middle_click(mouse, at):
    if not at:
        return False
    mouse.move(*at)
    mouse.click(2)
    return True


def press_keys(driver, chord):
    """The keys of `chord` pressed in turn and let go in reverse, as one chord."""
    down = [{"type": "keyDown", "value": k} for k in chord]
    up = [{"type": "keyUp", "value": k} for k in reversed(chord)]
    r = driver.req("POST", "/session/%s/actions" % driver.session,
                   {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
    driver.req("DELETE", "/session/%s/actions" % driver.session)
    return r is not None and r.get("value") is None


def held_job(name):
    """A job that ignores the hang-up, as `trap '' HUP; sleep` leaves it, recording its pid."""
    return "trap '' HUP; sh -c 'echo $$ > \"$HOME/%s.pid\"; exec sleep 600'" % name


def shot(driver, name):
    png = driver.get("/session/%s/screenshot" % driver.session)
    if isinstance(png, dict) and isinstance(png.get("value"), str):
        with open(os.path.join(os.environ.get("ZX_SCREENSHOT_DIR", "/tmp"), name), "wb") as f:
            f.write(base64.b64decode(png["value"]))


def main():
    checks = CheckServers()
    if not checks.start():
        print("FAIL: ports 4688 and 4689 are in use (no private network could be made?)")
        return 1
    try:
        return run()
    finally:
        checks.stop()


def run():
    tmp = tempfile.mkdtemp(prefix="zx-terminal-panel-")
    home = os.path.join(tmp, "home")
    rec = os.path.join(tmp, "records")
    os.makedirs(home)
    os.makedirs(rec)
    log_dir = os.path.join(home, ".local", "state", "com.zephranox.desktop")
    resources = make_companions(tmp, rec, [free_port(), free_port()])
    pages = PageServer()
    probe = ProbeServer()
    xvfb, display = start_xvfb(os.path.join(tmp, "xvfb.log"))
    env = app_env(display, home, resources, probe.port, 100, "https://127.0.0.1:9/latest.json")
    env["ZEPHRANOX_STOP_WAIT_MS"] = "300"
    env["TMPDIR"] = tmp
    # Without XDG_RUNTIME_DIR the terminals' private kubeconfigs go under the user's own cache.
    kubeconfigs = os.path.join(home, ".cache", "zephranox", "run", "kubeconfigs")
    # The user's own set-up exports another kubeconfig from the start-up files.
    os.makedirs(os.path.join(home, ".kube"))
    with open(os.path.join(home, ".kube", "config"), "w") as f:
        f.write(KUBECONFIG)
    line = 'export KUBECONFIG="$HOME/.kube/other"\n'
    with open(os.path.join(home, ".bashrc"), "w") as f:
        f.write(line)
    with open(os.path.join(home, ".profile"), "w") as f:
        f.write(line + '[ -n "$BASH_VERSION" ] && . ~/.bashrc\n')
    with open(os.path.join(home, ".kube", "other"), "w") as f:
        f.write(KUBECONFIG.replace("current-context: dev2", "current-context: dev"))
    jobs = {}
    quit_done = False
    driver = Driver(env, tmp, open(os.path.join(tmp, "driver.log"), "w"))
    app_log = os.path.join(log_dir, "zephranox.log")
    try:
        driver.start(APP)
        check(wait_until(lambda: "Application initialization complete" in read_text(app_log), timeout=40),
              "the splash handed over to main")
        ok, version = driver.invoke("plugin:app|version")
        driver.script("localStorage.setItem('theme_set', 'true');"
                      "localStorage.setItem(arguments[0] + '.featured_update_shown', 'true');"
                      "window.__zxOldPage = true; location.hash = '#/dashboard'; location.reload();", version)
        check(wait_until(lambda: driver.script("return !window.__zxOldPage && document.readyState === 'complete';"),
                         timeout=20), "main reloaded")

        # -- the status bar's button opens the panel with one terminal
        check(wait_until(lambda: click(driver, "return document.querySelector('button[title^=\"Toggle Terminal\"]');"),
                         timeout=20), "clicked Terminal in the status bar")
        check(wait_until(lambda: element(driver, TERMINAL_INPUT), timeout=20), "the terminal widget is there")
        check(wait_until(lambda: any(c in (driver.script(SCREEN) or "") for c in "$#"), timeout=20), "the shell's prompt shows")
        tabs = "return document.querySelectorAll('[data-terminal-panel] [role=\"tab\"]').length;"
        check(driver.script(tabs) == 1, "one tab")

        check(type_into(driver, TERMINAL_INPUT, "echo zx$((6*7))" + ENTER), "typed the arithmetic")
        check(wait_until(lambda: "zx42" in (driver.script(SCREEN) or "").replace("zx$((6*7))", ""), timeout=20),
              "zx42 shows: %r" % driver.script(SCREEN))

        keys = "".join("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMN"[i] for i in range(50))
        check(type_into(driver, TERMINAL_INPUT, "echo " + keys + ENTER), "typed fifty keys")
        check(wait_until(lambda: (driver.script(SCREEN) or "").count(keys) >= 2, timeout=20),
              "the fifty keys arrived in order (typed and echoed): %r" % driver.script(SCREEN)[-400:])

        session = driver.script("return document.querySelector('[data-terminal-view]').getAttribute('data-terminal-view');")
        check(type_into(driver, TERMINAL_INPUT, "exit" + ENTER), "typed exit")
        ended = "return document.querySelector('[data-terminal-ended]')?.textContent || '';"
        check(wait_until(lambda: "The process ended: the shell exited with status 0." in (driver.script(ended) or ""),
                         timeout=20), "the tab says the shell ended: %r" % driver.script(ended))
        check(driver.invoke("read_from_pty", {"sessionId": session})
              == ("err", "PTY session closed: the shell exited with status 0"), "the desktop reports the end")
        check(driver.script(tabs) == 1, "the tab stays after exit")
        png = driver.get("/session/%s/screenshot" % driver.session)
        if isinstance(png, dict) and isinstance(png.get("value"), str):
            with open(os.path.join(os.environ.get("ZX_SCREENSHOT_DIR", tmp), "terminal-shell-ended.png"), "wb") as f:
                f.write(base64.b64decode(png["value"]))
        check(click(driver, button("Start New Shell")), "asked for a new shell in the tab")
        check(wait_until(lambda: driver.script("return document.querySelector('[data-terminal-view]')"
                                               "?.getAttribute('data-terminal-view');") not in (None, session),
                         timeout=20), "the tab holds a new session")
        check(driver.script(tabs) == 1, "still one tab")
        check(type_into(driver, TERMINAL_INPUT, "echo again$((6*7))" + ENTER), "typed into the new shell")
        check(wait_until(lambda: "again42" in (driver.script(SCREEN) or "").replace("again$((6*7))", ""), timeout=20),
              "the new shell answers")

        # -- Ctrl+Shift+C copies; a middle click pastes the primary selection, Ctrl+Shift+V the clipboard
        mouse = Pointer(display)
        check(type_into(driver, TERMINAL_INPUT, "echo AAAclipAAA BBBprimBBB" + ENTER), "printed two words")
        check(wait_until(lambda: word_centre(driver, "BBBprimBBB"), timeout=20), "the words show")
        check(double_click(mouse, word_centre(driver, "AAAclipAAA")), "selected the first word")
        check(wait_until(lambda: driver.script(SELECTED) == "AAAclipAAA", timeout=5),
              "the first word is selected: %r" % driver.script(SELECTED))
        check(press_keys(driver, [CONTROL, SHIFT, "C"]), "pressed Ctrl+Shift+C")
        check(double_click(mouse, word_centre(driver, "BBBprimBBB")), "selected the second word")
        check(wait_until(lambda: driver.script(SELECTED) == "BBBprimBBB", timeout=5), "the second word is selected")
        check(type_into(driver, TERMINAL_INPUT, "cat > ~/pasted.txt" + ENTER), "started cat")
        check(middle_click(mouse, word_centre(driver, "AAAclipAAA")), "clicked the middle button")
        check(press_keys(driver, [CONTROL, SHIFT, "V"]), "pressed Ctrl+Shift+V")
        check(type_into(driver, TERMINAL_INPUT, ENTER), "ended the line")
        check(press_keys(driver, [CONTROL, "d"]), "ended cat")
        pasted = os.path.join(home, "pasted.txt")
        check(wait_until(lambda: read_text(pasted) == "BBBprimBBBAAAclipAAA\n", timeout=10),
              "the middle click pasted the selection, Ctrl+Shift+V the copied word: %r" % read_text(pasted))

        # -- a clipboard holding an end-of-paste marker: the paste types no Enter of its own, in a
        # shell that takes pastes as bracketed pastes (bash's readline does by default)
        check(type_into(driver, TERMINAL_INPUT, "PS1='zx-bash> ' exec bash --norc --noprofile" + ENTER), "started bash")
        check(wait_until(lambda: "zx-bash>" in (driver.script(SCREEN) or "").replace("PS1='zx-bash> '", ""),
                         timeout=20), "bash's prompt shows")
        check(driver.script("const t = document.createElement('textarea'); t.id = 'zx-hostile';"
                            "t.value = 'echo SAFE\\x1b[201~; touch ~/injected\\n';"
                            "document.body.appendChild(t); t.focus(); t.select();"
                            "return t.value.includes('\\x1b[201~');"), "a text with the marker is selected")
        check(press_keys(driver, [CONTROL, "c"]), "copied it with Ctrl+C")
        driver.script("document.getElementById('zx-hostile').remove();")
        check(click(driver, TERMINAL_INPUT), "focused the terminal")
        check(press_keys(driver, [CONTROL, SHIFT, "V"]), "pasted it with Ctrl+Shift+V")
        check(wait_until(lambda: "touch ~/injected" in (driver.script(SCREEN) or ""), timeout=10),
              "the pasted line shows: %r" % (driver.script(SCREEN) or "")[-300:])
        # The line stays unrun; what the shell runs next runs after anything the paste ran.
        check(press_keys(driver, [CONTROL, "c"]), "dropped the pasted line")
        check(type_into(driver, TERMINAL_INPUT, "touch ~/after-paste" + ENTER), "ran a command after it")
        check(wait_until(lambda: os.path.exists(os.path.join(home, "after-paste")), timeout=10), "the later command ran")
        check(not os.path.exists(os.path.join(home, "injected")), "the pasted text ran nothing by itself")
        mouse.close()

        # -- a browser tab on a loopback page typed without its scheme
        check(click(driver, button("New Tab (⌘T)")), "opened the New Tab menu")
        check(wait_until(lambda: click(driver, "return Array.from(document.querySelectorAll('[role=\"menuitem\"]'))"
                                               ".find(m => m.textContent.trim() === 'New Browser');"), timeout=10),
              "chose New Browser")
        address = "return document.querySelector('[data-terminal-panel] input[aria-label=\"Address\"]');"
        check(wait_until(lambda: element(driver, address), timeout=10), "the address bar is there")
        typed = "127.0.0.1:%d/page1" % pages.port
        check(type_into(driver, address, typed + ENTER), "typed the address")
        want = "http://127.0.0.1:%d/page1" % pages.port
        check(wait_until(lambda: any(r.startswith("page1:") for r in pages.reports), timeout=20), "the pane loaded the page")
        check(wait_until(lambda: driver.script("return document.querySelector('[data-terminal-panel] input[aria-label=\"Address\"]').value;") == want,
                         timeout=20), "the address bar shows %s" % want)
        bounds = driver.script("const r = document.querySelector('[data-browser-content]').getBoundingClientRect();"
                               "return [r.width, r.height];")
        check(bounds[0] > 0 and bounds[1] > 0, "the pane has a size: %r" % bounds)
        pane_id = driver.script("return document.querySelector('[data-browser-pane]').getAttribute('data-browser-pane');")
        check(driver.invoke("get_browser_url", {"sessionId": pane_id}) == ("ok", want), "the desktop's pane holds the page")

        # -- a terminal on a cluster keeps it over the user's .bashrc and .profile
        ok, on_cluster = driver.invoke("create_local_shell", {
            "shellPath": "/bin/bash", "kubeconfig": os.path.join(home, ".kube", "config"), "context": "dev2",
            "initialCommand": "kubectl config current-context > ~/context.txt; " + held_job("cluster")})
        check(ok == "ok", "a terminal on dev2: %r" % (on_cluster,))
        check(wait_until(lambda: read_text(os.path.join(home, "context.txt")) == "dev2\n", timeout=20),
              "kubectl there names dev2: %r" % read_text(os.path.join(home, "context.txt")))
        check(len(os.listdir(kubeconfigs)) == 1, "its private kubeconfig is there")

        # -- quitting with two tabs whose jobs ignore the hang-up ends them and removes the kubeconfig
        check(click(driver, button("New Tab (⌘T)")), "opened the New Tab menu again")
        check(wait_until(lambda: click(driver, "return Array.from(document.querySelectorAll('[role=\"menuitem\"]'))"
                                               ".find(m => m.textContent.trim() === 'New Terminal');"), timeout=10),
              "chose New Terminal")
        check(wait_until(lambda: driver.script(terminal_tabs) == 2, timeout=20), "two terminal tabs")
        views = driver.script("return Array.from(document.querySelectorAll('[data-terminal-view]'))"
                              ".map(v => v.getAttribute('data-terminal-view'));")
        for i, view in enumerate(views):
            check(driver.invoke("write_to_pty", {"sessionId": view, "data": held_job("tab%d" % i) + "\r"}) == ("ok", None),
                  "started the held job in tab %d" % i)
        jobs = {}
        for name in ["tab0", "tab1", "cluster"]:
            path = os.path.join(home, name + ".pid")
            check(wait_until(lambda: read_text(path).strip().isdigit(), timeout=20), "the job of %s runs" % name)
            jobs[name] = int(read_text(path).strip() or 0)
        shot(driver, "terminal-held-jobs.png")
        driver.stop()
        quit_done = True
        for name, pid in jobs.items():
            check(wait_until(lambda: dead(pid), timeout=20), "quitting ended the job of %s" % name)
        check(wait_until(lambda: not os.listdir(kubeconfigs), timeout=20),
              "quitting removed the private kubeconfig: %r" % os.listdir(kubeconfigs))
        check("Closed 3 terminal sessions" in read_text(app_log), "the exit closed the three sessions")
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        if not quit_done:
            driver.stop()
        for pid in jobs.values():
            if not dead(pid):
                os.kill(pid, 9)
        xvfb.terminate()
        probe.down()
    return finish(tmp, read_text(app_log), [os.path.join(tmp, "driver.log")])


if __name__ == "__main__":
    sys.exit(main())
