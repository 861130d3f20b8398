#!/usr/bin/env bash
# A pod's Live log in the real desktop application with "Auto Refresh" ticked: the web process's
# CPU at 50 and at 500 lines a second (ZX_LIVE_LOGS_CPU seconds each, 30 unless set), then its
# private memory over ten minutes of 100 KB/s once the 5,000-line view is full
# (ZX_LIVE_LOGS_BENCH sets the seconds); then the same in Chromium
# (frontend/bench/live-logs-browser.mjs, on the build's frontend_browser_test_dist).
# bench/live-logs/run.sh <build-dir>
# The application's companions listen on the fixed ports 4688 and 4689: a network of its own.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
export ZX_LIVE_LOGS_BENCH=${ZX_LIVE_LOGS_BENCH:-600}
echo "== the desktop application (WebKitGTK)"
status=0
"$root/desktop/test/private_network.sh" python3 "$root/desktop/test/shell/live_logs_test.py" \
  "$build/desktop/zephranox" "$build/internal/operator/zephranox-operator" || status=$?
# The same page, service and writer in Chromium, for comparison (ZX_LIVE_LOGS_CHROMIUM=0 skips).
if [[ ${ZX_LIVE_LOGS_CHROMIUM:-1} != 0 ]]; then
  echo "== Chromium"
  chromium=$(sed -n 's/^ZX_CHROMIUM:FILEPATH=//p' "$build/CMakeCache.txt")
  cd "$root/frontend"
  ZX_BROWSER_TEST_DIST_DIR="$build/frontend/dist-browser-test" ZX_CHROMIUM=$chromium \
    ZX_OPERATOR="$build/internal/operator/zephranox-operator" node bench/live-logs-browser.mjs \
    || status=$?
fi
exit "$status"
