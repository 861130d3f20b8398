#!/usr/bin/env bash
# Runs every benchmark script bench/*/run.sh with the build folder as argument.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")" && pwd)
for script in "$root"/*/run.sh; do
  [[ -e "$script" ]] || continue
  echo "== $(basename "$(dirname "$script")")"
  bash "$script" "$build"
done
