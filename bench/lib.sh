# Shell helpers shared by the benchmarks (sourced, never run).

# Exits 0 with "<name>: <tool> not installed; skipped" unless every tool is on PATH (or in
# /usr/sbin, where nginx lives).
bench_require() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1 && [[ ! -x /usr/sbin/$tool ]]; then
      echo "$name: $tool not installed; skipped"
      exit 0
    fi
  done
}

# "<requests/s> <p99 in ms> <errors>" of one wrk run: the arguments are the whole command (a
# CPU pinning prefix, then wrk with --latency). Errors sum the socket errors (connect, read,
# write, timeout) and the non-2xx answers.
wrk_figures() {
  local out rps p99 errors
  out=$("$@" 2>&1)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10} /Non-2xx/ {n += $5}
    END {print n + 0}' <<<"$out")
  python3 -c 'import sys, re
m = re.match(r"([0-9.]+)(us|ms|s)$", sys.argv[2])
if not m or not sys.argv[1]:
    print("0 0", sys.argv[3])
else:
    n, u = float(m.group(1)), m.group(2)
    print(sys.argv[1], n / 1000 if u == "us" else n * 1000 if u == "s" else n, sys.argv[3])' \
    "$rps" "$p99" "$errors"
}

# Writes <dir>/nginx.conf for an nginx that runs in the foreground and keeps its files in <dir>:
# <workers> worker processes with <connections> connections each, and the lines of its http
# block read from standard input.
nginx_conf() {
  local dir=$1 workers=$2 connections=$3
  mkdir -p "$dir"
  {
    cat <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
daemon off;
events { worker_connections $connections; multi_accept on; }
http {
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
CONF
    cat
    echo "}"
  } >"$dir/nginx.conf"
}
