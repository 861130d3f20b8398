#!/usr/bin/env bash
# The security figures (bench/security/security_bench.cpp).
set -euo pipefail
build=${1:-build}
"$build/bench/security/zx_security_bench"
