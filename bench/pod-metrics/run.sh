#!/usr/bin/env bash
# Pod metrics benchmark: bench/pod-metrics/run.sh <build-dir> [pods] [io-threads] [runs]
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_require pod-metrics kubectl node
build=$(cd "${1:-build}" && pwd)
exec "$build/bench/pod-metrics/zx_pod_metrics_bench" "${@:2}"
