#!/usr/bin/env bash
# A pod's Live log in the real desktop application with "Auto Refresh" ticked: the web process's
# CPU at 50 and at 500 lines a second (ZX_LIVE_LOGS_CPU seconds each, 30 unless set), then its
# private memory over ten minutes of 100 KB/s once the 5,000-line view is full
# (ZX_LIVE_LOGS_BENCH sets the seconds). bench/live-logs/run.sh <build-dir>
# The application's companions listen on the fixed ports 4688 and 4689: a network of its own.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
ZX_LIVE_LOGS_BENCH=${ZX_LIVE_LOGS_BENCH:-600} exec "$root/desktop/test/private_network.sh" \
  python3 "$root/desktop/test/shell/live_logs_test.py" \
  "$build/desktop/zephranox" "$build/internal/operator/zephranox-operator"
