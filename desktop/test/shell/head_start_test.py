#!/usr/bin/env python3
"""The start of the real desktop application, under Xvfb: the companions' head starts and the
splash page's pauses.

Each head start lasts until that companion accepts connections on its port or has ended, so the
splash window is mapped long before the 10 s and 1 s limits add up, and the service is started
only once the orchestrator listens. The splash page's pauses end in the same way: before its
first check once the companions are up or gone, between the tries of a check once the companion
it probes comes up or is gone, before the hand-over once "main" has loaded. So the hand-over
comes a few seconds after the map, where the full pauses would take 8 s at least, and a missing
orchestrator makes it no later. The stand-ins that listen answer the splash page's checks and
record what they are asked. The log keeps its lines, in their order.

Usage: head_start_test.py <path of the zephranox executable>
The stand-ins listen on the fixed ports 4689 and 4688, so CTest runs it in a network namespace of
its own (desktop/test/private_network.sh). The run has its own HOME and X server.
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from zxtest import (FAILURES, UserStart, check, finish, read_text, start_xvfb, user_env,  # noqa: E402
                    wait_until, write_companion)

APP = os.path.abspath(sys.argv[1])

# The sum of the two limits is 11 s; a start that waited either out would come later than this.
WELL_BEFORE = 8.0
# From the map to the hand-over: the full pauses take 8 s at least (4 s, 1 s and 3 s) when every
# check passes at once, and 21 s with the orchestrator's checks refused.
HANDOVER_WITHIN = 7.0
# How much later than with both companions up a start without an orchestrator may hand over
# (the machine's noise; its checks' four full pauses alone would take 12 s).
NO_LATER_SLACK = 2.0

EXITS = """#!/bin/sh
date +%s.%N > '{rec}/{name}.started'
exit 1
"""

# Listens after `delay` seconds and answers the splash page's checks as the companions do.
SERVES = """#!/bin/sh
date +%s.%N > '{rec}/{name}.started'
exec python3 -c '
import http.server, time
time.sleep({delay})
ROUTES = {{"/ping": b"{{\\"message\\":\\"pong\\"}}", "/health": b"{{\\"status\\":\\"healthy\\"}}",
          "/orchestrator/api/auth/user": b"{{}}"}}
class Checks(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open("{rec}/{name}.requests", "a") as f:
            f.write(self.path + "\\n")
        body = ROUTES.get(self.path, b"{{}}")
        self.send_response(200 if self.path in ROUTES else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True
server = Server(("127.0.0.1", {port}), Checks)
open("{rec}/{name}.listening", "w").write(repr(time.time()))
server.serve_forever()'
"""

PORTS = {"orchestrator": 4689, "operator": 4688}
# The splash page's checks that each companion is asked when every one passes at its first try
# (the page of "main" asks them for more).
ONE_TRY = {"operator": ["/ping"], "orchestrator": ["/health", "/orchestrator/api/auth/user"]}

# (case, {companion: (script, delay before it listens)}); a companion left out is not installed.
UP = "both companions listen at once"
NO_ORCHESTRATOR = "no orchestrator program, the service listens at once"
CASES = [
    (UP, {"orchestrator": (SERVES, 0), "operator": (SERVES, 0)}),
    (NO_ORCHESTRATOR, {"operator": (SERVES, 0)}),
    ("the orchestrator ends at once, the service listens at once",
     {"orchestrator": (EXITS, 0), "operator": (SERVES, 0)}),
    ("the orchestrator listens after a moment, the service ends at once",
     {"orchestrator": (SERVES, 1.5), "operator": (EXITS, 0)}),
    # Past its 1 s head start: the splash page's first pause waits for it.
    ("the service listens 2.5 s after its start", {"orchestrator": (SERVES, 0), "operator": (SERVES, 2.5)}),
    ("no companion programs", {}),
]

LOG_LINES = ["Zephranox application starting...", "Starting orchestrator...",
             "Waiting for orchestrator to initialize...", "Starting operator...",
             "Waiting for operator to initialize...", "Starting the desktop application framework..."]
HANDED_OVER = "Application initialization complete"


def stamp(path):
    text = read_text(path).strip()
    return float(text) if text else None


def run_case(tmp, display, name, companions):
    """Checks one start; returns the seconds from the splash window's map to the hand-over
    (None when either did not come) and the log when something failed."""
    run = tempfile.mkdtemp(dir=tmp)
    home, rec, resources = (os.path.join(run, d) for d in ("home", "records", "resources"))
    os.makedirs(home)
    os.makedirs(rec)
    for companion, (script, delay) in companions.items():
        write_companion(resources, companion,
                        script.format(rec=rec, name=companion, port=PORTS[companion], delay=delay))
    out_path = os.path.join(run, "stdout.log")
    handover = None
    with open(out_path, "w") as out, UserStart(APP, user_env(display, home, resources), out) as start:
        check(start.mapped is not None, "%s: the splash window was mapped" % name)
        if start.mapped:
            took = start.mapped[1] - start.start
            check(took < WELL_BEFORE, "%s: the splash window was mapped %.1f s after the start (well before 10 s)"
                  % (name, took))
        wait_until(lambda: LOG_LINES[-1] in read_text(out_path), timeout=10)
        log = read_text(out_path)
        at = [log.find(line) for line in LOG_LINES]
        check(all(a >= 0 for a in at) and at == sorted(at), "%s: the start's log lines, in order" % name)
        if companions.get("orchestrator", (None,))[0] is SERVES:
            listening = wait_until(lambda: stamp(os.path.join(rec, "orchestrator.listening")), timeout=10)
            service = stamp(os.path.join(rec, "operator.started"))
            check(listening and service and service >= listening,
                  "%s: the service was started once the orchestrator listened (%s, %s)" % (name, listening, service))
        handed = wait_until(lambda: HANDED_OVER in read_text(out_path), timeout=40, step=0.02)
        if handed and start.mapped:
            handover = time.monotonic() - start.mapped[1]
        check(handover is not None and handover < HANDOVER_WITHIN,
              "%s: the splash handed over to main %s after its map (within %.0f s)" %
              (name, "%.1f s" % handover if handover is not None else "never", HANDOVER_WITHIN))
        for companion, (script, _) in companions.items():
            if script is SERVES:
                asked = [p for p in read_text(os.path.join(rec, companion + ".requests")).split()
                         if p in ONE_TRY[companion]]
                check(asked == ONE_TRY[companion], "%s: the %s passed its checks at the first try: %s"
                      % (name, companion, asked))
    return handover, (read_text(out_path) if FAILURES else "")


def main():
    tmp = tempfile.mkdtemp(prefix="zx-head-start-")
    xvfb, display = start_xvfb(os.path.join(tmp, "xvfb.log"))
    logs, handovers = [], {}
    try:
        for name, companions in CASES:
            handovers[name], log = run_case(tmp, display, name, companions)
            logs.append(log)
    finally:
        xvfb.terminate()
        xvfb.wait()
    up, missing = handovers[UP], handovers[NO_ORCHESTRATOR]
    check(up is not None and missing is not None and missing <= up + NO_LATER_SLACK,
          "without an orchestrator the hand-over came no later than with it (%s, %s)" %
          tuple("%.1f s" % h if h is not None else "never" for h in (missing, up)))
    return finish(tmp, "\n".join(logs))


if __name__ == "__main__":
    sys.exit(main())
