#!/usr/bin/env bash
# Event watcher benchmark: bench/event-watcher/run.sh <build-dir> [objects-per-kind]
# The watcher's own log lines (one per notification) go to /dev/null; the figures to stdout.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
exec "$build/bench/event-watcher/zx_event_watcher_bench" "${@:2}" 2>/dev/null
