#!/usr/bin/env bash
# The Kubernetes API proxy route against `kubectl proxy`, both in front of the same nginx
# upstream on loopback that serves fixed JSON bodies (a small object and a 5,000-pod list):
# throughput and p99 latency with wrk at 64 connections, side by side. Then the service's memory
# growth while a 150 MB list streams through, and its memory per open watch stream (1,000).
# Usage: bench/proxy/run.sh <build-dir> [seconds per run, default 5]
# Prints figures only; it never fails on a time.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
seconds=${2:-5}
binary="$build/internal/operator/zephranox-operator"
for tool in wrk nginx kubectl python3 curl; do
  if ! command -v "$tool" >/dev/null 2>&1 && [[ ! -x /usr/sbin/$tool ]]; then
    echo "proxy: $tool not installed; skipped"
    exit 0
  fi
done
if [[ ! -x "$binary" ]]; then
  echo "proxy: $binary not built; skipped"
  exit 0
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
ulimit -n 8192 2>/dev/null || true

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers may run as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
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

# The bodies.
mkdir -p "$work/www/api/v1/namespaces/default/pods" "$work/www/api/v1/big" "$work/nginx"
python3 - "$work/www" <<'EOF'
import json, sys
root = sys.argv[1]
def pod(i):
    return {"metadata": {"name": f"pod-{i}", "namespace": "default", "uid": f"uid-{i:08d}",
                         "labels": {"app": "web", "tier": "frontend"}, "resourceVersion": str(1000 + i)},
            "spec": {"nodeName": "node-1", "containers": [{"name": "c", "image": "nginx:1.25",
                     "ports": [{"containerPort": 80}]}]},
            "status": {"phase": "Running", "podIP": f"10.0.{i // 250}.{i % 250}"}}
small = pod(1)
small.update({"apiVersion": "v1", "kind": "Pod"})
open(f"{root}/api/v1/namespaces/default/pods/small", "w").write(json.dumps(small))
def listing(n):
    return json.dumps({"apiVersion": "v1", "kind": "PodList", "metadata": {"resourceVersion": "9"},
                       "items": [pod(i) for i in range(n)]})
open(f"{root}/api/v1/pods", "w").write(listing(5000))
big = listing(5000).encode()
with open(f"{root}/api/v1/big/list", "wb") as f:
    for _ in range((150 << 20) // len(big) + 1):
        f.write(big)
EOF

nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/stderr" &
pids+=($!)
wait_port "$nginx_port" || { echo "proxy: nginx did not start"; cat "$work/nginx/stderr"; exit 1; }

# One kubeconfig for both proxies.
cat >"$work/kubeconfig" <<EOF
apiVersion: v1
kind: Config
clusters:
- name: up
  cluster: {server: "http://127.0.0.1:$nginx_port"}
users:
- name: u
  user: {token: bench-token}
contexts:
- name: up
  context: {cluster: up, user: u}
current-context: up
EOF

mkdir -p "$work/home"
HOME="$work/home" "$binary" -port 0 -kubeconfig "$work/kubeconfig" >/dev/null 2>"$work/operator.log" &
op_pid=$!
pids+=($op_pid)
op_port=""
for _ in $(seq 1 200); do
  op_port=$(grep -o '"address":"127\.0\.0\.1:[0-9]*' "$work/operator.log" 2>/dev/null | head -1 | sed 's/.*://') || true
  [[ -n "$op_port" ]] && break
  sleep 0.05
done
[[ -n "$op_port" ]] || { echo "proxy: the service did not start"; exit 1; }

kp_port=$(free_port)
HOME="$work/home" kubectl --kubeconfig "$work/kubeconfig" proxy --port "$kp_port" \
  --address 127.0.0.1 >/dev/null 2>&1 &
pids+=($!)
wait_port "$kp_port" || { echo "proxy: kubectl proxy did not start"; exit 1; }

ours="http://127.0.0.1:$op_port/api/v1/clusters/up"
theirs="http://127.0.0.1:$kp_port"
direct="http://127.0.0.1:$nginx_port"

# Requests/s and p99 (ms) of one wrk run.
measure() {
  local out rps p99
  out=$(wrk -t4 -c64 -d"${seconds}s" --timeout 30s --latency "$1" 2>&1)
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}
to_ms() {
  python3 -c 'import sys,re
v=sys.argv[1]; m=re.match(r"([0-9.]+)(us|ms|s)",v)
n=float(m.group(1)); u=m.group(2)
print(n/1000 if u=="us" else n*1000 if u=="s" else n)' "$1"
}

for path in /api/v1/namespaces/default/pods/small /api/v1/pods; do
  for base in "$direct" "$ours" "$theirs"; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$base$path")
    [[ "$got" == 200* ]] || echo "proxy: $base$path answered $got"
  done
done
printf '%-14s %-14s %12s %10s %16s\n' body proxy requests/s p99_ms added_p99_ms
for body in "namespaces/default/pods/small:small object" "pods:5000-pod list"; do
  path="/api/v1/${body%%:*}"
  name="${body#*:}"
  read -r base_rps base_p99 < <(measure "$direct$path")
  base_ms=$(to_ms "$base_p99")
  read -r our_rps our_p99 < <(measure "$ours$path")
  read -r kp_rps kp_p99 < <(measure "$theirs$path")
  our_ms=$(to_ms "$our_p99")
  kp_ms=$(to_ms "$kp_p99")
  printf '%-14s %-14s %12s %10s %16s\n' "${name:0:14}" nginx "$base_rps" "$base_ms" "-"
  printf '%-14s %-14s %12s %10s %16s\n' "" zephranox "$our_rps" "$our_ms" \
    "$(python3 -c "print(round($our_ms-$base_ms,3))")"
  printf '%-14s %-14s %12s %10s %16s\n' "" "kubectl proxy" "$kp_rps" "$kp_ms" \
    "$(python3 -c "print(round($kp_ms-$base_ms,3))")"
  echo "  throughput ratio zephranox / kubectl proxy: $(python3 -c "print(round($our_rps/$kp_rps,2))")"
done

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$op_pid/status"; }

# A 150 MB list streamed through the service.
before=$(rss_kib)
peak=$before
curl -s -o /dev/null -w '%{http_code} %{size_download}\n' "$ours/api/v1/big/list" >"$work/big.out" &
curl_pid=$!
while kill -0 "$curl_pid" 2>/dev/null; do
  now=$(rss_kib)
  ((now > peak)) && peak=$now
  sleep 0.02
done
wait "$curl_pid" || true
size=$(stat -c %s "$work/www/api/v1/big/list")
echo "150 MB list ($((size >> 20)) MiB, answer $(cat "$work/big.out")): service memory growth $(((peak - before) / 1024)) MiB (peak RSS $((peak / 1024)) MiB)"

# 1,000 open watch streams: an upstream that answers each watch with one event and keeps it open.
watch_port=$(free_port)
python3 - "$watch_port" >/dev/null 2>&1 <<'EOF' &
import asyncio, sys
async def serve(reader, writer):
    try:
        await reader.readuntil(b"\r\n\r\n")
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
        ev = b'{"type":"ADDED","object":{"kind":"Pod","metadata":{"name":"p"}}}\n'
        writer.write(b"%x\r\n%s\r\n" % (len(ev), ev))
        await writer.drain()
        await reader.read()
    except Exception:
        pass
    finally:
        writer.close()
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    await server.serve_forever()
asyncio.run(main())
EOF
pids+=($!)
wait_port "$watch_port"
python3 - "$work/kubeconfig" "$watch_port" <<'EOF'
import sys
path, port = sys.argv[1], sys.argv[2]
text = open(path).read()
text = text.replace("users:", f"- name: w\n  cluster: {{server: \"http://127.0.0.1:{port}\"}}\nusers:")
text = text.replace("current-context:", "- name: w\n  context: {cluster: w, user: u}\ncurrent-context:")
open(path, "w").write(text)
EOF
# The file watcher picks the new context up.
for _ in $(seq 1 200); do
  curl -s "http://127.0.0.1:$op_port/api/v1/contexts/w" | grep -q '"name":"w"' && break
  sleep 0.05
done
python3 - "$op_port" 1000 "$op_pid" <<'EOF'
import socket, sys
port, n, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
before = rss()
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /api/v1/clusters/w/api/v1/pods?watch=true HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    socks.append(s)
opened = 0
for s in socks:
    s.settimeout(10)
    data = b""
    try:
        while b"ADDED" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    opened += b"ADDED" in data
after = rss()
print(f"{opened} open watch streams: {(after - before) * 1024 // max(opened, 1)} bytes each "
      f"(RSS {before // 1024} -> {after // 1024} MiB)")
EOF
