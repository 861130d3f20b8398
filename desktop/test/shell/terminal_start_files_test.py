#!/usr/bin/env python3
"""Terminals on a cluster in the real desktop application whose user's start-up files cut the hold
on its way to a shell started by exec, or move kubectl after the start, under Xvfb and WebKit.

Each case writes the user's files and opens a new terminal tab on dev-cluster. The tab either stays
on dev-cluster or says, on the tab and before kubectl answers, which file and context kubectl uses
instead (here "elsewhere", from ~/.kube/other): a .bashrc that sets PROMPT_COMMAND (a plain one, an
xterm title hook) and then starts bash again by exec, one that moves ZDOTDIR and starts zsh, one
that moves ENV and starts sh, a prompt hook that exports another kubeconfig in one folder (as direnv
does), and `exec env -i bash` typed at the prompt. A .bashrc that adds to PROMPT_COMMAND as an
array keeps its hook, and the tab stays on dev-cluster.

Usage: terminal_start_files_test.py <zephranox executable> <zephranox-operator executable> [screenshot dir]
The page reaches the companions on the fixed ports 4688 and 4689, so CTest runs it in a network
namespace of its own (desktop/test/private_network.sh).
"""
import os
import sys
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zxtest import FAILURES, check, wait_until  # noqa: E402
from home_smoke_test import AppRun, click, smoke_main, text_of, type_into  # noqa: E402
from terminal_panel_test import ENTER, TERMINAL_INPUT, button  # noqa: E402
from terminal_cluster_test import ACTIVE_INPUT, ACTIVE_SCREEN, screenshot  # noqa: E402

OTHER = 'export KUBECONFIG="$HOME/.kube/other"\n'
AGAIN = '[ -z "$INNER" ] && export INNER=1 && exec bash\n'
HOOK = 'zx_env() { if [ "$PWD" = "$HOME/work" ]; then export KUBECONFIG="$HOME/.kube/other"; fi; }\n'
# name, the user's files, lines typed before kubectl, whether the tab stays on dev-cluster, and
# what the user's own prompt hook prints
CASES = [
    ("bashrc sets PROMPT_COMMAND, then execs bash",
     {".bashrc": OTHER + "PROMPT_COMMAND='history -a'\n" + AGAIN}, [], False, None),
    ("bashrc sets an xterm title hook, then execs bash",
     {".bashrc": OTHER + "PROMPT_COMMAND='printf \"\\033]0;%s@%s:%s\\007\" \"$USER\" \"${HOSTNAME%%.*}\" \"$PWD\"'\n"
      + AGAIN}, [], False, None),
    ("bashrc moves ZDOTDIR, then execs zsh",
     {".bashrc": 'export ZDOTDIR="$HOME/.config/zsh"\nexec zsh\n', ".config/zsh/.zshrc": OTHER}, [], False, None),
    ("bashrc moves ENV, then execs sh",
     {".bashrc": 'export ENV="$HOME/.shrc2"\nexec sh\n', ".shrc2": OTHER}, [], False, None),
    ("a prompt hook exports another kubeconfig",
     {".bashrc": HOOK + "PROMPT_COMMAND=zx_env\n"}, ['cd "$HOME/work"'], False, None),
    ("exec env -i bash typed",
     {".bashrc": ""}, ['exec env -i HOME="$HOME" PATH="$PATH" TERM=xterm-256color KUBECONFIG="$HOME/.kube/other" bash'], False, None),
    ("bashrc adds to PROMPT_COMMAND as an array",
     {".bashrc": OTHER + "PROMPT_COMMAND+=('echo hook-ran-$((1+1))')\n"}, [], True, "hook-ran-2"),
]


def screen(driver):
    """The shown tab's screen as one text: rows that wrap are joined again."""
    return (driver.script(ACTIVE_SCREEN) or "").replace("\xa0", " ").replace("\n", "")


ACTIVE_VIEW = ("return Array.from(document.querySelectorAll('[data-terminal-panel] [data-terminal-view]'))"
               ".find(v => v.parentElement.style.visibility !== 'hidden')?.getAttribute('data-terminal-view');")


def typed_and_done(driver, line, mark):
    """Types `line` followed by an echo of `mark`, and waits for the mark's output."""
    check(wait_until(lambda: type_into(driver, ACTIVE_INPUT, line + "; echo %s''x" % mark + ENTER), timeout=10),
          "typed %r" % line)
    return wait_until(lambda: (mark + "x") in screen(driver).replace("%s''x" % mark, ""), timeout=30)


def main():
    return smoke_main(run)


def run():
    app = AppRun("zx-terminal-start-files-")
    home = app.env["HOME"]
    app.env["SHELL"] = "/bin/bash"
    app.env["TMPDIR"] = app.tmp
    with open(os.path.join(home, ".kube", "config")) as f:
        mine = f.read()
    with open(os.path.join(home, ".kube", "other"), "w") as f:
        f.write(mine.replace("dev-cluster", "elsewhere").replace(app.api_url, "https://127.0.0.1:1"))
    os.makedirs(os.path.join(home, "work"))
    os.makedirs(os.path.join(home, ".config", "zsh"))
    other = os.path.join(home, ".kube", "other")
    try:
        driver = app.start()
        app.past_first_start("#/")
        check(wait_until(lambda: "Selected: dev-cluster" in text_of(driver), timeout=30), "dev-cluster is selected")
        check(wait_until(lambda: click(driver, "return document.querySelector('button[title^=\"Toggle Terminal\"]');"),
                         timeout=20), "opened the terminal panel")
        check(wait_until(lambda: driver.script(TERMINAL_INPUT), timeout=20), "the terminal widget is there")
        for n, (name, files, lines, stays, hook) in enumerate(CASES):
            for f in (".bashrc", ".shrc2", ".config/zsh/.zshrc"):
                if os.path.exists(os.path.join(home, f)):
                    os.remove(os.path.join(home, f))
            for f, text in files.items():
                with open(os.path.join(home, f), "w") as out:
                    out.write(text)
            before = driver.script(ACTIVE_VIEW)
            check(click(driver, button("New Tab (⌘T)")), "%s: opened the New Tab menu" % name)
            check(wait_until(lambda: click(driver, "return Array.from(document.querySelectorAll('[role=\"menuitem\"]'))"
                                                   ".find(m => m.textContent.trim() === 'New Terminal');"), timeout=10),
                  "%s: chose New Terminal" % name)
            check(wait_until(lambda: driver.script(ACTIVE_VIEW) not in (None, before), timeout=20),
                  "%s: the new tab is shown" % name)
            check(wait_until(lambda: any(c in screen(driver) for c in "$#%"), timeout=30), "%s: a prompt shows" % name)
            for i, line in enumerate(lines):
                # Alone on its line (an exec runs nothing after it), then a mark from the shell after it.
                check(wait_until(lambda: type_into(driver, ACTIVE_INPUT, line + ENTER), timeout=10), "typed %r" % line)
                check(typed_and_done(driver, "true", "c%dl%d" % (n, i)), "%s: %r ran" % (name, line))
            mark = "c%dk" % n
            check(typed_and_done(driver, "kubectl config current-context", mark), "%s: kubectl answered" % name)
            text = screen(driver)
            ours = text.find("dev-cluster" + mark + "x")
            theirs = text.find("elsewhere" + mark + "x")
            said = [i for i in (text.find("[kubectl in this terminal now uses %s (context \"elsewhere\"), not this "
                                          "terminal's context \"dev-cluster\"" % other),
                                text.find("was started without the terminal's start-up: kubectl uses its context "
                                          "\"dev-cluster\"")) if i >= 0]
            if stays:
                check(ours >= 0 and not said, "%s: the tab stays on dev-cluster and says nothing: %r" % (name, text[-600:]))
                check(hook + "\r" in driver.script(ACTIVE_SCREEN) or hook in text, "%s: the user's hook runs" % name)
            else:
                check(theirs >= 0 and said and min(said) < theirs,
                      "%s: the tab says which context kubectl uses before kubectl answers: %r" % (name, text[-900:]))
            screenshot(driver, "terminal-start-files-%d.png" % n)
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    return app.close()


if __name__ == "__main__":
    sys.exit(main())
