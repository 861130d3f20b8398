#!/usr/bin/env bash
# Requests per second and p99 latency of GET /ping at 1, 64 and 1024 connections.
# Usage: bench/ping/run.sh <build-dir> [seconds per run, default 5]
# Prints figures only; it never fails on a time.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
seconds=${2:-5}
binary="$build/internal/operator/zephranox-operator"
if [[ ! -x "$binary" ]]; then
  echo "ping: $binary not built; skipped"
  exit 0
fi
if ! command -v wrk >/dev/null 2>&1; then
  echo "ping: wrk not installed; skipped"
  exit 0
fi
ulimit -n 8192 2>/dev/null || true

home=$(mktemp -d)
log="$home/stderr.log"
cleanup() {
  [[ -n "${pid:-}" ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

HOME="$home" "$binary" -port 0 -kubeconfig "$home/kubeconfig" >/dev/null 2>"$log" &
pid=$!
port=""
for _ in $(seq 1 200); do
  port=$(grep -o '"address":"127\.0\.0\.1:[0-9]*' "$log" 2>/dev/null | head -1 | sed 's/.*://') || true
  [[ -n "$port" ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$log"; exit 1; }
  sleep 0.05
done
[[ -n "$port" ]] || { echo "ping: the service did not start"; cat "$log"; exit 1; }

url="http://127.0.0.1:$port/ping"
printf '%-12s %14s %12s\n' connections requests/s p99
for conns in 1 64 1024; do
  threads=$(( conns < 8 ? conns : 8 ))
  out=$(wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency "$url" 2>&1)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E 'Socket errors|Non-2xx' <<<"$out" | tr '\n' ' ' || true)
  printf '%-12s %14s %12s %s\n' "$conns" "${rps:-?}" "${p99:-?}" "$errors"
done
