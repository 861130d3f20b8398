#!/usr/bin/env bash
# Requests per second and p99 latency of GET /ping at 1, 64 and 1024 connections, with nginx
# beside it in the same runs: a static answer of the same size from nginx on loopback (one
# worker per CPU, kept alive), measured right before or after the service, the order
# alternating from run to run. Nothing is pinned to CPUs. The table gives the medians over the
# runs and each run's figures.
# Usage: bench/ping/run.sh <build-dir> [seconds per measurement, default 5] [runs, default 3]
# Prints figures only; it never fails on a time.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
build=$(cd "${1:-build}" && pwd)
seconds=${2:-5}
runs=${3:-3}
binary="$build/internal/operator/zephranox-operator"
if [[ ! -x "$binary" ]]; then
  echo "ping: $binary not built; skipped"
  exit 0
fi
bench_require ping wrk python3
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx_bin" ]] || nginx_bin=""
ulimit -n 8192 2>/dev/null || true

home=$(mktemp -d)
chmod 755 "$home"  # nginx workers may run as another user
log="$home/stderr.log"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

HOME="$home" "$binary" -port 0 -kubeconfig "$home/kubeconfig" >/dev/null 2>"$log" &
pid=$!
pids+=($pid)
port=""
for _ in $(seq 1 200); do
  port=$(grep -o '"address":"127\.0\.0\.1:[0-9]*' "$log" 2>/dev/null | head -1 | sed 's/.*://') || true
  [[ -n "$port" ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$log"; exit 1; }
  sleep 0.05
done
[[ -n "$port" ]] || { echo "ping: the service did not start"; cat "$log"; exit 1; }

nginx_url=""
if [[ -n "$nginx_bin" ]]; then
  nginx_port=$(free_port)
  nginx_conf "$home/nginx" auto 4096 <<EOF
  access_log off;
  keepalive_timeout 600s;
  keepalive_requests 10000000;
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location = /ping { default_type application/json; return 200 '{"message":"pong"}'; }
  }
EOF
  "$nginx_bin" -c "$home/nginx/nginx.conf" -p "$home/nginx" 2>"$home/nginx/stderr" &
  pids+=($!)
  if wait_port "$nginx_port"; then
    nginx_url="http://127.0.0.1:$nginx_port/ping"
  else
    echo "ping: nginx did not start; the service alone"
  fi
fi

url="http://127.0.0.1:$port/ping"
# "<requests/s> <p99 in ms> <errors>" of one wrk run: url, connections.
measure() {
  local threads=$(($2 < 8 ? $2 : 8))
  wrk_figures wrk -t"$threads" -c"$2" -d"${seconds}s" --timeout 30s --latency "$1"
}

echo "$runs runs of ${seconds}s; load $(cut -d' ' -f1-3 /proc/loadavg)"
results="$home/results"
: >"$results"
for ((run = 1; run <= runs; run++)); do
  for conns in 1 64 1024; do
    if ((run % 2)); then order="zephranox nginx"; else order="nginx zephranox"; fi
    for who in $order; do
      if [[ "$who" == zephranox ]]; then target=$url; else target=$nginx_url; fi
      [[ -n "$target" ]] || continue
      read -r rps p99 errors < <(measure "$target" "$conns")
      echo "$run $conns $who $rps $p99 $errors" >>"$results"
    done
  done
done
python3 - "$results" <<'EOF'
import statistics, sys
data = {}
for line in open(sys.argv[1]):
    if line.strip():
        run, conns, who, rps, p99, errors = line.split()
        data.setdefault((int(conns), who), []).append((float(rps), float(p99), int(errors)))
print(f"{'connections':<12} {'server':<10} {'requests/s':>11} {'p99_ms':>9}"
      "   each run: requests/s @ p99_ms [errors]")
for conns in (1, 64, 1024):
    medians = {}
    for who in ("zephranox", "nginx"):
        got = data.get((conns, who), [])
        if not got:
            continue
        rps = statistics.median(g[0] for g in got)
        p99 = statistics.median(g[1] for g in got)
        medians[who] = p99
        each = "  ".join(f"{g[0]:.0f}@{g[1]:.2f}" + (f"[{g[2]}]" if g[2] else "") for g in got)
        first = str(conns) if who == "zephranox" else ""
        print(f"{first:<12} {who:<10} {rps:>11.0f} {p99:>9.2f}   {each}")
    if medians.get("nginx"):
        # Each run measures both servers one after the other: its own ratio.
        pairs = zip(data[(conns, "zephranox")], data[(conns, "nginx")])
        each = "  ".join(f"{ours[1] / theirs[1]:.2f}x" for ours, theirs in pairs if theirs[1])
        print(f"  zephranox / nginx p99 (medians): {medians['zephranox'] / medians['nginx']:.2f}x;"
              f" each run: {each}")
EOF
