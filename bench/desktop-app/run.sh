#!/usr/bin/env bash
# The real desktop application's start-up and memory figures: bench/desktop-app/run.sh <build-dir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
exec python3 "$root/desktop/test/shell/bench_desktop.py" "$build/desktop/zephranox"
