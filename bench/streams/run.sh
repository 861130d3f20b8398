#!/usr/bin/env bash
# The live channels: the watch multiplexer against the proxy route (mux.mjs), a port forward
# against `kubectl port-forward` to the same echo pod of the fake API server (portforward.mjs),
# and the service's memory before and after storms of proxied WebSocket watches (storm.mjs).
# Usage: bench/streams/run.sh <build-dir>. Prints figures only; it never fails on a time.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
build=$(cd "${1:-build}" && pwd)
binary="$build/internal/operator/zephranox-operator"
bench_require streams node kubectl
if [[ ! -x "$binary" ]]; then
  echo "streams: $binary not built; skipped"
  exit 0
fi
here=$(cd "$(dirname "$0")" && pwd)
node "$here/mux.mjs" "$binary"
node "$here/portforward.mjs" "$binary"
(ulimit -n 8192 2>/dev/null || true; node "$here/storm.mjs" "$binary")
