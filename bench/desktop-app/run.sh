#!/usr/bin/env bash
# The real desktop application's start-up and memory figures: bench/desktop-app/run.sh <build-dir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=("$root/desktop/test/shell/bench_desktop.py" "$build/desktop/zephranox")
# In a network namespace of its own where the system allows one: the application's
# single-instance socket and the splash page's fixed ports are then this run's alone.
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec python3 "$@"' sh "${bench[@]}"
fi
exec python3 "${bench[@]}"
