#!/usr/bin/env bash
# A pod's Live log in the real desktop application: its memory over a minute of 100 KB/s of log
# with "Auto Refresh" ticked (ZX_LIVE_LOGS_BENCH sets the seconds). bench/live-logs/run.sh <build-dir>
# The application's companions listen on the fixed ports 4688 and 4689: a network of its own.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
ZX_LIVE_LOGS_BENCH=${ZX_LIVE_LOGS_BENCH:-60} exec "$root/desktop/test/private_network.sh" \
  python3 "$root/desktop/test/shell/live_logs_test.py" \
  "$build/desktop/zephranox" "$build/internal/operator/zephranox-operator"
