#!/usr/bin/env bash
# Decode benchmark: bench/kube-decode/run.sh <build-dir> [pods]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
exec "$build/bench/kube-decode/zx_kube_decode_bench" "${@:2}"
