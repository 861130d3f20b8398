#!/usr/bin/env bash
# Informer throughput benchmark: bench/kube-informer/run.sh <build-dir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
exec "$build/bench/kube-informer/zx_kube_informer_bench" "${@:2}"
