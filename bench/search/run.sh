#!/usr/bin/env bash
# Resource search benchmark: bench/search/run.sh <build-dir>
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_require search kubectl jq curl node
build=$(cd "${1:-build}" && pwd)
exec "$build/bench/search/zx_search_bench" "${@:2}"
