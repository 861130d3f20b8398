#!/usr/bin/env bash
# Resource graph benchmark: bench/graphs/run.sh <build-dir> [rounds]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
exec "$build/bench/graphs/zx_graphs_bench" "${@:2}"
