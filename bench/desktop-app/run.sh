#!/usr/bin/env bash
# The real desktop application's start-up and memory figures: bench/desktop-app/run.sh <build-dir>
# The runs with the real companions need the fixed ports 4688 and 4689: a network of its own.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
exec "$root/desktop/test/private_network.sh" python3 "$root/desktop/test/shell/bench_desktop.py" \
  "$build/desktop/zephranox" "$build/internal/operator/zephranox-operator"
