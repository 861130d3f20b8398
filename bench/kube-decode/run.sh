#!/usr/bin/env bash
# Listing with lib/kube beside `kubectl get pods -A -o json`, both against one nginx on loopback
# that serves a 30,000-pod list and the discovery documents kubectl reads as static files. The
# list is one complete answer (no continue token) to the URL both clients ask,
# /api/v1/pods?limit=500. Prints each round, the best times and their ratio, our peak memory
# against the body, and the requests nginx saw.
# Usage: bench/kube-decode/run.sh <build-dir> [pods, default 30000] [rounds, default 3]
# Prints figures only; it never fails on a time.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
build=$(cd "${1:-build}" && pwd)
pods=${2:-30000}
rounds=${3:-3}
bench="$build/bench/kube-decode/zx_kube_decode_bench"
bench_require kube-decode nginx kubectl python3
if [[ ! -x "$bench" ]]; then
  echo "kube-decode: $bench not built; skipped"
  exit 0
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers may run as another user
nginx_pid=""
cleanup() {
  if [[ -n "$nginx_pid" ]]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$bench" --write "$work/www" "$pods"
chmod -R a+rX "$work/www"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The discovery documents sit at exact paths (/api and /api/v1 are also prefixes of the lists);
# everything else is a file of the tree. nginx ignores the query string when it picks the file.
nginx_conf "$work/nginx" 2 256 <<CONF
  access_log $work/nginx/access.log;
  types {}
  default_type application/json;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  server {
    listen 127.0.0.1:$port;
    location = /api { alias $work/www/api.json; }
    location = /apis { alias $work/www/apis.json; }
    location = /api/v1 { alias $work/www/api-v1.json; }
    location = /version { alias $work/www/version.json; }
    location / { root $work/www/tree; }
  }
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/stderr" &
nginx_pid=$!
for _ in $(seq 1 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

cat >"$work/kubeconfig" <<CONF
apiVersion: v1
kind: Config
clusters:
- name: static
  cluster: {server: "http://127.0.0.1:$port"}
users:
- name: u
  user: {}
contexts:
- name: static
  context: {cluster: static, user: u}
current-context: static
CONF
mkdir -p "$work/home"
HOME="$work/home" "$bench" "$work/kubeconfig" "$work/www" "$rounds"

echo
echo "requests nginx answered (count, status, request line):"
awk -F'"' '{split($3, s, " "); print s[1], $2}' "$work/nginx/access.log" | sort | uniq -c |
  sed 's/ HTTP\/1\.1$//'
