#!/usr/bin/env bash
# Runs every fuzz target of a -DZX_FUZZ=ON build for a bounded time, over its seed corpus.
# Usage: scripts/fuzz.sh <fuzz build dir> [seconds per target]
# New inputs go to <build>/fuzz-runs/<target>/corpus (the seed folders in the tree are only
# read), and a crash leaves its input and log there. Fails when any target fails.
set -euo pipefail
build=${1:?usage: fuzz.sh <fuzz build dir> [seconds]}
seconds=${2:-20}
list="$build/fuzzers.txt"
[[ -s "$list" ]] || { echo "fuzz: no $list; configure with -DZX_FUZZ=ON" >&2; exit 1; }
runs="$build/fuzz-runs"
failed=()
while read -r binary seeds; do
  [[ -n "$binary" ]] || continue
  name=$(basename "$binary")
  dir="$runs/$name"
  mkdir -p "$dir/corpus"
  log="$dir/log"
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$dir/" "$dir/corpus" "$seeds" >"$log" 2>&1; then
    runs_done=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz: $name passed ${seconds}s: ${runs_done:-?} inputs, ${cov:-cov: ?}"
  else
    echo "fuzz: $name FAILED (log and input in $dir):" >&2
    tail -n 40 "$log" >&2
    failed+=("$name")
  fi
done <"$list"
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
