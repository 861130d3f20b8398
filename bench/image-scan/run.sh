#!/usr/bin/env bash
# Usage: bench/image-scan/run.sh <build-dir> [rounds, default 3]
# Prints figures only; it never fails on a time.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
build=$(cd "${1:-build}" && pwd)
bench="$build/bench/image-scan/zx_image_scan_bench"
bench_require image-scan docker-registry tar gzip dpkg-query sqlite3
if [[ ! -x "$bench" ]]; then
  echo "image-scan: $bench not built; skipped"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" "$work" "${2:-3}"
