#!/usr/bin/env bash
# What the owner-only check at accept costs: /ping on two listeners of lib/http in one process,
# one that looks up each connection's owner and one that does not, measured in the same run,
# their order alternating from run to run. Two loads: a fresh connection per request
# ("Connection: close", 64 at once), where the look-up is paid on every request, and 1,024
# kept-alive connections, where it is paid once per connection. The table gives the medians
# over the runs, each run's figures, and checked / open: the median of each run's own ratio
# (the two are measured back to back), and the ratio of the medians.
# Then the service itself (flood.py): its CPU per connection for connect-and-close at 100 a
# second while the machine holds 20,000 sockets, with peers gone before their owner is read and
# with plain requests.
# Usage: bench/peer-check/run.sh <build-dir> [seconds per measurement, default 5] [runs, default 3]
# Prints figures only; it never fails on a time.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
build=$(cd "${1:-build}" && pwd)
seconds=${2:-5}
runs=${3:-3}
binary="$build/bench/peer-check/zx_peer_check_bench_server"
if [[ ! -x "$binary" ]]; then
  echo "peer-check: $binary not built; skipped"
  exit 0
fi
bench_require peer-check wrk python3
ulimit -n 8192 2>/dev/null || true

work=$(mktemp -d)
coproc SERVER { "$binary" 4; }
cleanup() {
  exec {SERVER[1]}>&- 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
read -r checked open <&"${SERVER[0]}"

# "<requests/s> <p99 in ms> <errors>" of one wrk run: port, connections, extra wrk arguments.
measure() {
  local port=$1 conns=$2
  shift 2
  local threads=$((conns < 4 ? conns : 4))
  wrk_figures wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 30s --latency "$@" \
    "http://127.0.0.1:$port/ping"
}

echo "$runs runs of ${seconds}s; load $(cut -d' ' -f1-3 /proc/loadavg)"
results="$work/results"
: >"$results"
for ((run = 1; run <= runs; run++)); do
  if ((run % 2)); then order="checked open"; else order="open checked"; fi
  for load in fresh keepalive; do
    for who in $order; do
      if [[ "$who" == checked ]]; then port=$checked; else port=$open; fi
      if [[ "$load" == fresh ]]; then
        read -r rps p99 errors < <(measure "$port" 64 -H "Connection: close")
      else
        read -r rps p99 errors < <(measure "$port" 1024)
      fi
      echo "$run $load $who $rps $p99 $errors" >>"$results"
    done
  done
done
python3 - "$results" <<'PY'
import statistics, sys
data = {}
for line in open(sys.argv[1]):
    if line.strip():
        run, load, who, rps, p99, errors = line.split()
        data.setdefault((load, who), []).append((int(run), float(rps), float(p99), int(errors)))
names = {"fresh": "fresh connection per request, 64 at once", "keepalive": "1,024 kept-alive connections"}
print(f"{'load':<44} {'listener':<8} {'requests/s':>11} {'p99_ms':>8}   each run: requests/s @ p99_ms [errors]")
for load in ("fresh", "keepalive"):
    for who in ("checked", "open"):
        got = data.get((load, who), [])
        if not got:
            continue
        each = "  ".join(f"{g[1]:.0f}@{g[2]:.2f}" + (f"[{g[3]}]" if g[3] else "") for g in got)
        first = names[load] if who == "checked" else ""
        print(f"{first:<44} {who:<8} {statistics.median(g[1] for g in got):>11.0f} "
              f"{statistics.median(g[2] for g in got):>8.2f}   {each}")
    ours, theirs = data.get((load, "checked"), []), data.get((load, "open"), [])
    if ours and theirs:
        # Both listeners are measured back to back in each run: the run's own ratio is the
        # paired figure, and the machine's drift from run to run cancels out of it.
        pairs = {g[0]: g[1] for g in theirs}
        ratios = [g[1] / pairs[g[0]] for g in ours if pairs.get(g[0])]
        of_medians = statistics.median(g[1] for g in ours) / statistics.median(g[1] for g in theirs)
        goal = " (target >= 0.90x)" if load == "fresh" else ""
        print(f"  checked / open requests/s, median of the runs' ratios: {statistics.median(ratios):.2f}x{goal};"
              f" ratio of the medians {of_medians:.2f}x; each run: " + " ".join(f"{r:.2f}x" for r in ratios))
PY
service="$build/internal/operator/zephranox-operator"
if [[ -x "$service" ]]; then
  python3 "$(dirname "$0")/flood.py" "$service" 10 20000
else
  echo "peer-check: $service not built; the flood of connections skipped"
fi
