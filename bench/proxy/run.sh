#!/usr/bin/env bash
# The Kubernetes API proxy route against `kubectl proxy`, both in front of the same nginx
# upstream on loopback that serves fixed JSON bodies (a small object and a 5,000-pod list):
# throughput and p99 latency with wrk at 64 connections, side by side; then the small object at
# 1,024 connections, the service beside nginx alone and beside nginx as a reverse proxy in front of
# the same upstream (the least latency a proxy hop adds here). Then the service's memory growth while a
# 150 MB list streams through, and its memory per open watch stream (1,000).
#
# Two modes, each with its own nginx, service and kubectl proxy:
# - unpinned: nothing is pinned to CPUs, as on a user's machine; every process sees all CPUs.
# - pinned: for a quiet measurement wrk, the proxy under test and nginx run on separate CPU sets
#   (a third of the CPUs each; ZX_BENCH_WRK_CPUS, ZX_BENCH_PROXY_CPUS and ZX_BENCH_UPSTREAM_CPUS
#   override them, as taskset lists), both proxies on the same set.
# nginx has one worker per CPU it may use (all of them unpinned, so that the upstream is not
# what limits the proxies), sendfile and an open file cache, and keeps connections alive; wrk
# has as many threads as a third of the CPUs in both modes. Each run measures nginx directly
# and then both proxies, their order alternating from run to run; the tables give the medians
# over the runs and each run's figures. ZX_BENCH_MODES picks the modes ("unpinned pinned").
# Usage: bench/proxy/run.sh <build-dir> [seconds per measurement, default 5] [runs, default 3]
# Prints figures only; it never fails on a time.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
build=$(cd "${1:-build}" && pwd)
seconds=${2:-5}
runs=${3:-3}
binary="$build/internal/operator/zephranox-operator"
bench_require proxy wrk nginx kubectl python3 curl
if [[ ! -x "$binary" ]]; then
  echo "proxy: $binary not built; skipped"
  exit 0
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
ulimit -n 8192 2>/dev/null || true

# The CPU sets: thirds of the CPUs this script may use ("-" for no pinning).
read -r auto_wrk auto_proxy auto_upstream < <(python3 -c '
import os
cpus = sorted(os.sched_getaffinity(0))
k = len(cpus) // 3
print(*(",".join(map(str, cpus[i * k:(i + 1) * k])) for i in range(3)) if k else "- - -")')
pinned_wrk=${ZX_BENCH_WRK_CPUS:-$auto_wrk}
pinned_proxy=${ZX_BENCH_PROXY_CPUS:-$auto_proxy}
pinned_upstream=${ZX_BENCH_UPSTREAM_CPUS:-$auto_upstream}
modes=${ZX_BENCH_MODES:-unpinned pinned}
command -v taskset >/dev/null 2>&1 || pinned_wrk=- pinned_proxy=- pinned_upstream=-
# Command prefixes that pin (a plain command in the background keeps its process id).
pin_for() { [[ "$1" == "-" ]] || echo "taskset -c $1"; }
cpu_count() {
  if [[ "$1" == "-" ]]; then
    nproc
  else
    python3 -c '
import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b or a) - int(a) + 1
print(n)' "$1"
  fi
}
# A third of the CPUs, in both modes.
third=$(cpu_count "$pinned_wrk")
wrk_threads=$third
((wrk_threads > 8)) && wrk_threads=8
((wrk_threads < 2)) && wrk_threads=2

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers may run as another user
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_all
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

# Starts nginx, the service and kubectl proxy for one mode ("pinned" or "unpinned").
start_mode() {
  if [[ "$1" == pinned ]]; then
    wrk_cpus=$pinned_wrk proxy_cpus=$pinned_proxy upstream_cpus=$pinned_upstream
  else
    wrk_cpus=- proxy_cpus=- upstream_cpus=-
  fi
  nginx_workers=$(cpu_count "$upstream_cpus")
  wrk_pin=() proxy_pin=() upstream_pin=()
  read -ra wrk_pin < <(pin_for "$wrk_cpus") || true
  read -ra proxy_pin < <(pin_for "$proxy_cpus") || true
  read -ra upstream_pin < <(pin_for "$upstream_cpus") || true

  nginx_port=$(free_port)
  rm -rf "$work/nginx"
  nginx_conf "$work/nginx" "$nginx_workers" 4096 <<EOF
  access_log off;
  default_type application/json;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  open_file_cache max=64 inactive=600s;
  open_file_cache_valid 600s;
  keepalive_timeout 600s;
  keepalive_requests 10000000;
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    root $work/www;
  }
EOF
  "${upstream_pin[@]}" "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" \
    2>"$work/nginx/stderr" &
  pids+=($!)
  wait_port "$nginx_port" || { echo "proxy: nginx did not start"; cat "$work/nginx/stderr"; exit 1; }

  # nginx as a reverse proxy in front of the upstream, with kept-alive upstream connections: the
  # reference for what a proxy hop costs on this machine. Its workers use the proxies' CPUs.
  front_port=$(free_port)
  rm -rf "$work/front"
  nginx_conf "$work/front" "$(cpu_count "$proxy_cpus")" 4096 <<EOF
  access_log off;
  tcp_nodelay on;
  keepalive_timeout 600s;
  keepalive_requests 10000000;
  upstream up {
    server 127.0.0.1:$nginx_port;
    keepalive 1024;
    keepalive_requests 10000000;
  }
  server {
    listen 127.0.0.1:$front_port backlog=4096;
    location / {
      proxy_pass http://up;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
EOF
  "${proxy_pin[@]}" "$nginx_bin" -c "$work/front/nginx.conf" -p "$work/front" \
    2>"$work/front/stderr" &
  pids+=($!)
  wait_port "$front_port" || { echo "proxy: nginx as a proxy did not start"; cat "$work/front/stderr"; exit 1; }
  front="http://127.0.0.1:$front_port"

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

  rm -rf "$work/home" && mkdir -p "$work/home"
  : >"$work/operator.log"
  HOME="$work/home" "${proxy_pin[@]}" "$binary" -port 0 -kubeconfig "$work/kubeconfig" \
    >/dev/null 2>"$work/operator.log" &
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
  HOME="$work/home" "${proxy_pin[@]}" kubectl --kubeconfig "$work/kubeconfig" proxy \
    --port "$kp_port" --address 127.0.0.1 >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$kp_port" || { echo "proxy: kubectl proxy did not start"; exit 1; }

  ours="http://127.0.0.1:$op_port/api/v1/clusters/up"
  theirs="http://127.0.0.1:$kp_port"
  direct="http://127.0.0.1:$nginx_port"
}

# "<requests/s> <p99 in ms> <errors>" of one wrk run: url, connections.
measure() {
  wrk_figures "${wrk_pin[@]}" wrk -t"$wrk_threads" -c"${2:-64}" -d"${seconds}s" --timeout 30s --latency "$1"
}

# Measures one mode: `runs` runs of each body, nginx then both proxies; then the small object at
# 1,024 connections, nginx, then the service and nginx as a proxy in alternating order. Lines go to the results file.
measure_mode() {
  local mode=$1 run body key path who base order rps p99 errors got
  for path in /api/v1/namespaces/default/pods/small /api/v1/pods; do
    for base in "$direct" "$ours" "$theirs" "$front"; do
      got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$base$path")
      [[ "$got" == 200* ]] || echo "proxy: $base$path answered $got"
    done
  done
  # A short warm-up of both proxies: connection pools, first-use set-up.
  for base in "$ours" "$theirs"; do
    "${wrk_pin[@]}" wrk -t"$wrk_threads" -c64 -d1s "$base/api/v1/namespaces/default/pods/small" \
      >/dev/null 2>&1 || true
  done
  echo "$mode: CPU sets wrk $wrk_cpus, proxies $proxy_cpus, nginx $upstream_cpus" \
    "($nginx_workers workers, $wrk_threads wrk threads); $runs runs of ${seconds}s;" \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
  for ((run = 1; run <= runs; run++)); do
    for body in small:namespaces/default/pods/small list:pods; do
      key="${body%%:*}"
      path="/api/v1/${body#*:}"
      read -r rps p99 errors < <(measure "$direct$path")
      echo "$mode $run $key nginx $rps $p99 $errors" >>"$results"
      if ((run % 2)); then order="zephranox kubectl"; else order="kubectl zephranox"; fi
      for who in $order; do
        if [[ "$who" == zephranox ]]; then base=$ours; else base=$theirs; fi
        read -r rps p99 errors < <(measure "$base$path")
        echo "$mode $run $key $who $rps $p99 $errors" >>"$results"
      done
    done
    path=/api/v1/namespaces/default/pods/small
    if ((run % 2)); then order="nginx-proxy zephranox"; else order="zephranox nginx-proxy"; fi
    for who in nginx $order; do
      case $who in
        zephranox) base=$ours ;;
        nginx-proxy) base=$front ;;
        *) base=$direct ;;
      esac
      read -r rps p99 errors < <(measure "$base$path" 1024)
      echo "$mode $run small1024 $who $rps $p99 $errors" >>"$results"
    done
  done
}

summary() {
  python3 - "$results" "$1" <<'EOF'
import statistics, sys
data = {}
for line in open(sys.argv[1]):
    if line.strip():
        mode, run, key, who, rps, p99, errors = line.split()
        if mode == sys.argv[2]:
            data.setdefault((key, who), []).append((int(run), float(rps), float(p99), int(errors)))
names = {"small": "small object", "list": "5000-pod list", "small1024": "small, 1024 c."}
label = {"nginx": "nginx", "zephranox": "zephranox", "kubectl": "kubectl proxy",
         "nginx-proxy": "nginx as proxy"}
print(f"{sys.argv[2]}:")
print(f"{'body':<15} {'proxy':<14} {'requests/s':>11} {'p99_ms':>8} {'added_p99_ms':>13}"
      "   each run: requests/s @ p99_ms [errors]")
for key in ("small", "list", "small1024"):
    base = {run: p99 for run, _, p99, _ in data.get((key, "nginx"), [])}
    medians = {}
    for who in ("nginx", "zephranox", "kubectl", "nginx-proxy"):
        got = data.get((key, who), [])
        if not got:
            continue
        rps = statistics.median(g[1] for g in got)
        p99 = statistics.median(g[2] for g in got)
        added = "-" if who == "nginx" else \
            f"{statistics.median(g[2] - base.get(g[0], 0.0) for g in got):.3f}"
        medians[who] = (rps, p99)
        each = "  ".join(f"{g[1]:.0f}@{g[2]:.2f}" + (f"[{g[3]}]" if g[3] else "") for g in got)
        first = names[key] if who == "nginx" else ""
        print(f"{first:<15} {label[who]:<14} {rps:>11.0f} {p99:>8.2f} {added:>13}   {each}")
    ours = medians.get("zephranox")
    if ours and medians.get("kubectl"):
        theirs = medians["kubectl"]
        print(f"  zephranox / kubectl proxy (medians): throughput {ours[0] / theirs[0]:.2f}x"
              f", p99 {ours[1] / theirs[1]:.2f}x")
    if ours and key == "small1024" and medians.get("nginx"):
        # Each run measures nginx and then the service: its own ratio.
        each = "  ".join(f"{g[2] / base[g[0]]:.2f}x" for g in data[(key, "zephranox")]
                         if base.get(g[0]))
        print(f"  zephranox / nginx p99 at 1024 connections (medians): "
              f"{ours[1] / medians['nginx'][1]:.2f}x; each run: {each}")
        front = medians.get("nginx-proxy")
        if front:
            each = "  ".join(f"{g[2] / base[g[0]]:.2f}x" for g in data[(key, "nginx-proxy")]
                             if base.get(g[0]))
            print(f"  nginx as proxy / nginx p99 at 1024 connections (medians): "
                  f"{front[1] / medians['nginx'][1]:.2f}x; each run: {each}")
            print(f"  zephranox / nginx as proxy p99 (medians): {ours[1] / front[1]:.2f}x")

# The figures with targets: the ratio of the medians, each run's own ratio, and whether it is met.
def ratio(key, peer, field):
    ours, theirs = data.get((key, "zephranox")), data.get((key, peer))
    if not ours or not theirs:
        return None, ""
    med = statistics.median(g[field] for g in ours) / statistics.median(g[field] for g in theirs)
    peer_runs = {g[0]: g[field] for g in theirs}
    each = " ".join(f"{g[field] / peer_runs[g[0]]:.2f}x" for g in ours if peer_runs.get(g[0]))
    return med, each
targets = [
    ("small, 1024 c.: throughput vs nginx as proxy", "small1024", "nginx-proxy", 1, ">=", 0.9),
    ("small, 1024 c.: p99 vs nginx as proxy", "small1024", "nginx-proxy", 2, "<=", 1.2),
    ("5000-pod list, 64 c.: throughput vs kubectl proxy", "list", "kubectl", 1, ">=", 2.5),
    ("5000-pod list, 64 c.: p99 vs kubectl proxy", "list", "kubectl", 2, "<=", 0.4),
]
print(f"  {'figure':<50} {'measured':>9} {'target':>8}  {'':<7}  each run")
for text, key, peer, field, op, goal in targets:
    med, each = ratio(key, peer, field)
    if med is None:
        print(f"  {text:<50} {'-':>9} {op + format(goal, '.1f') + 'x':>8}  {'no data':<7}")
        continue
    met = med >= goal if op == ">=" else med <= goal
    print(f"  {text:<50} {med:>8.2f}x {op + format(goal, '.1f') + 'x':>8}  "
          f"{'met' if met else 'not met':<7}  {each}")
EOF
}

results="$work/results"
: >"$results"
# Each mode on its own processes; the last mode's stay for the memory figures below.
for mode in $modes; do
  stop_all
  start_mode "$mode"
  measure_mode "$mode"
done
for mode in $modes; do summary "$mode"; done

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
