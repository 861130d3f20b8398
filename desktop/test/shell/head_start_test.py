#!/usr/bin/env python3
"""The companions' head starts in the real desktop application, under Xvfb.

Each head start lasts until that companion accepts connections on its port or has ended, so the
splash window is mapped long before the 10 s and 1 s limits add up, and the service is started
only once the orchestrator listens. Cases: an orchestrator that ends at once and a service that
listens at once; an orchestrator that listens after a moment and a service that ends at once;
no companion programs at all. The log keeps its lines, in their order.

Usage: head_start_test.py <path of the zephranox executable>
The stand-ins listen on the fixed ports 4689 and 4688, so CTest runs it in a network namespace of
its own (desktop/test/private_network.sh). The run has its own HOME and X server.
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from zxtest import (FAILURES, SPLASH_SIZE, app_env, check, finish, read_text, start_xvfb,  # noqa: E402
                    wait_until, write_companion)
import xwatch  # noqa: E402

APP = os.path.abspath(sys.argv[1])

# The sum of the two limits is 11 s; a start that waited either out would come later than this.
WELL_BEFORE = 8.0

EXITS = """#!/bin/sh
date +%s.%N > '{rec}/{name}.started'
exit 1
"""

LISTENS = """#!/bin/sh
date +%s.%N > '{rec}/{name}.started'
exec python3 -c 'import socket,time
time.sleep({delay})
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", {port})); s.listen(4)
open("{rec}/{name}.listening","w").write(repr(time.time()))
while True: time.sleep(60)'
"""

PORTS = {"orchestrator": 4689, "operator": 4688}

# (case, {companion: (script, delay before it listens)}); a companion left out is not installed.
CASES = [
    ("the orchestrator ends at once, the service listens at once",
     {"orchestrator": (EXITS, 0), "operator": (LISTENS, 0)}),
    ("the orchestrator listens after a moment, the service ends at once",
     {"orchestrator": (LISTENS, 1.5), "operator": (EXITS, 0)}),
    ("no companion programs", {}),
]

LOG_LINES = ["Zephranox application starting...", "Starting orchestrator...",
             "Waiting for orchestrator to initialize...", "Starting operator...",
             "Waiting for operator to initialize...", "Starting the desktop application framework..."]


def stamp(path):
    text = read_text(path).strip()
    return float(text) if text else None


def run_case(tmp, display, name, companions):
    run = tempfile.mkdtemp(dir=tmp)
    home, rec, resources = (os.path.join(run, d) for d in ("home", "records", "resources"))
    os.makedirs(home)
    os.makedirs(rec)
    for companion, (script, delay) in companions.items():
        write_companion(resources, companion,
                        script.format(rec=rec, name=companion, port=PORTS[companion], delay=delay))
    env = app_env(display, home, resources, 1, 0, "https://127.0.0.1:9/latest.json")
    del env["ZEPHRANOX_COMPANION_WAIT_MS"]  # the product's own limits
    del env["ZEPHRANOX_AUTOMATION"]
    out_path = os.path.join(run, "stdout.log")
    screen = xwatch.Display(display)
    start = time.monotonic()
    with open(out_path, "w") as out:
        proc = subprocess.Popen([APP], env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        mapped = screen.next_map(60, size=SPLASH_SIZE)
        check(mapped is not None, "%s: the splash window was mapped" % name)
        if mapped:
            took = mapped[1] - start
            check(took < WELL_BEFORE, "%s: the splash window was mapped %.1f s after the start (well before 10 s)"
                  % (name, took))
        wait_until(lambda: LOG_LINES[-1] in read_text(out_path), timeout=10)
        log = read_text(out_path)
        at = [log.find(line) for line in LOG_LINES]
        check(all(a >= 0 for a in at) and at == sorted(at), "%s: the start's log lines, in order" % name)
        if companions.get("orchestrator", (None,))[0] is LISTENS:
            listening = wait_until(lambda: stamp(os.path.join(rec, "orchestrator.listening")), timeout=10)
            service = stamp(os.path.join(rec, "operator.started"))
            check(listening and service and service >= listening,
                  "%s: the service was started once the orchestrator listened (%s, %s)" % (name, listening, service))
    finally:
        screen.close()
        proc.terminate()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return log if FAILURES else ""


def main():
    tmp = tempfile.mkdtemp(prefix="zx-head-start-")
    xvfb, display = start_xvfb(os.path.join(tmp, "xvfb.log"))
    logs = []
    try:
        for name, companions in CASES:
            logs.append(run_case(tmp, display, name, companions))
    finally:
        xvfb.terminate()
        xvfb.wait()
    return finish(tmp, "\n".join(logs))


if __name__ == "__main__":
    sys.exit(main())
