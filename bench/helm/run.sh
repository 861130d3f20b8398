#!/usr/bin/env bash
# The Helm figures (bench/helm/helm_bench.cpp).
set -euo pipefail
build=${1:-build}
"$build/bench/helm/zx_helm_bench"
