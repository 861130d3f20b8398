#!/usr/bin/env bash
# Runs every fuzz target of a -DZX_FUZZ=ON build for a bounded time, over its seed corpus, and
# prints each target's runs and runs per second against the goal of ten million runs in 30
# minutes on one core.
# Usage: scripts/fuzz.sh [--parallel] [--long] <fuzz build dir> [seconds per target]
#   --parallel  runs the targets side by side, each one process pinned to a core of its own
#               (FUZZ_CPUS lists the cores, by default the highest-numbered ones)
#   --long      the full measure: 30 minutes per target (whatever the seconds say), side by side
# FUZZ_CPUS="3" pins a serial run to core 3; FUZZ_ONLY=<regex> keeps the targets whose names
# match. A target's options file (libFuzzer flags, one `name = value` a line, `dict` relative to
# the file) sets its size cap and dictionary.
# New inputs go to <build>/fuzz-runs/<target>/corpus (the seed folders in the tree are only
# read), and a crash leaves its input and log there. Fails when any target fails.
set -euo pipefail
parallel=0
long=0
while [[ ${1:-} == --* ]]; do
  case $1 in
    --parallel) parallel=1 ;;
    --long) parallel=1 long=1 ;;
    *) echo "fuzz: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
build=${1:?usage: fuzz.sh [--parallel] [--long] <fuzz build dir> [seconds]}
seconds=${2:-20}
((long)) && seconds=1800
list="$build/fuzzers.txt"
[[ -s "$list" ]] || { echo "fuzz: no $list; configure with -DZX_FUZZ=ON" >&2; exit 1; }
runs="$build/fuzz-runs"
goal_runs=10000000
goal_seconds=1800

mapfile -t targets < <(grep -v '^[[:space:]]*$' "$list" |
  awk -v only="${FUZZ_ONLY:-}" '{ n = $1; sub(".*/", "", n) } only == "" || n ~ only')
((${#targets[@]})) || { echo "fuzz: no target matches FUZZ_ONLY=${FUZZ_ONLY:-}" >&2; exit 1; }
if [[ -n ${FUZZ_CPUS:-} ]]; then
  read -r -a cpus <<<"$FUZZ_CPUS"
elif ((parallel)); then
  n=$(nproc)
  ((n >= ${#targets[@]})) || { echo "fuzz: ${#targets[@]} targets need as many cores" >&2; exit 1; }
  cpus=()
  for ((i = n - ${#targets[@]}; i < n; i++)); do cpus+=("$i"); done
else
  cpus=()
fi
if ((parallel)) && ((${#cpus[@]} < ${#targets[@]})); then
  echo "fuzz: FUZZ_CPUS names ${#cpus[@]} cores for ${#targets[@]} targets" >&2
  exit 1
fi

# Turns a target's options file into libFuzzer flags.
options_flags() {
  local file=$1 key value
  [[ -f "$file" ]] || return 0
  while IFS='=' read -r key value; do
    key=${key//[[:space:]]/}
    value=$(echo "$value" | sed 's/^[[:space:]]*//;s/[[:space:]]*$//')
    [[ -z "$key" || "$key" == \#* || "$key" == \[* ]] && continue
    [[ "$key" == dict ]] && value="$(dirname "$file")/$value"
    echo "-$key=$value"
  done <"$file"
}

# Runs one target; writes "<name> <status> <runs> <wall seconds> <cov>" to its result file.
run_one() {
  local binary=$1 seeds=$2 options=$3 cpu=$4 name dir log start end flags=() pin=()
  name=$(basename "$binary")
  dir="$runs/$name"
  mkdir -p "$dir/corpus"
  log="$dir/log"
  [[ -n "$options" ]] && mapfile -t flags < <(options_flags "$options")
  [[ -n "$cpu" ]] && pin=(taskset -c "$cpu")
  start=$EPOCHREALTIME
  local status=passed artifact
  # Recording where each block was allocated and freed costs a fifth of a run of the YAML
  # targets; a failure is replayed below with the full reports.
  ASAN_OPTIONS="malloc_context_size=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    "${pin[@]}" "$binary" "${flags[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$seeds" >"$log" 2>&1 ||
    status=FAILED
  end=$EPOCHREALTIME
  if [[ $status == FAILED ]]; then
    artifact=$(ls -t "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* 2>/dev/null | head -1 || true)
    if [[ -n "$artifact" ]]; then
      echo "--- replay of $artifact with full allocation stacks" >>"$log"
      "$binary" -timeout=10 -rss_limit_mb=4096 "$artifact" >>"$log" 2>&1 || true
    fi
  fi
  local count cov
  count=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  echo "$name $status ${count:-0} $(echo "$end - $start" | bc) ${cov:-?} ${cpu:--}" >"$dir/result"
}

# One line of figures for a finished target, against the goal.
report() {
  local name status count wall cov cpu
  read -r name status count wall cov cpu <"$1"
  awk -v n="$name" -v s="$status" -v r="$count" -v w="$wall" -v c="$cov" -v cpu="$cpu" \
    -v goal="$goal_runs" -v gs="$goal_seconds" 'BEGIN {
      rate = w > 0 ? r / w : 0; proj = rate * gs
      printf "%-30s %-6s %4s %12d %9.0f %9.0f %14.0f  %s\n", n, s, cpu, r, w, rate, proj,
             (proj >= goal ? "met" : "NOT MET")
    }'
}

echo "fuzz: ${seconds}s per target; goal $goal_runs runs in ${goal_seconds}s" \
  "($(awk -v g=$goal_runs -v s=$goal_seconds 'BEGIN { printf "%.0f", g / s }') runs/s) on one core;" \
  "load: $(cut -d' ' -f1-3 /proc/loadavg)"
pids=()
i=0
for line in "${targets[@]}"; do
  read -r binary seeds options <<<"$line"
  rm -f "$runs/$(basename "$binary")/result"
  cpu=${cpus[$i]:-${cpus[0]:-}}
  if ((parallel)); then
    run_one "$binary" "$seeds" "${options:-}" "$cpu" &
    pids+=($!)
  else
    run_one "$binary" "$seeds" "${options:-}" "$cpu"
  fi
  i=$((i + 1))
done
for pid in "${pids[@]}"; do wait "$pid"; done

printf "%-30s %-6s %4s %12s %9s %9s %14s  %s\n" target status core runs seconds runs/s \
  "runs in ${goal_seconds}s" "vs $goal_runs"
failed=()
for line in "${targets[@]}"; do
  read -r binary _ <<<"$line"
  name=$(basename "$binary")
  report "$runs/$name/result"
  read -r _ status _ <"$runs/$name/result"
  [[ $status == passed ]] || failed+=("$name")
done
echo "fuzz: load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
for name in "${failed[@]}"; do
  echo "fuzz: $name FAILED (log and input in $runs/$name):" >&2
  tail -n 40 "$runs/$name/log" >&2
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
