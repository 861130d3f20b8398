#!/usr/bin/env bash
# The P/terminal socket against lib/pty and a pipe (MB/s of `yes`), and its key echo against
# lib/pty and a loopback WebSocket echo; then the desktop application's CPU with four idle
# terminal tabs. Usage: bench/terminal/run.sh <build-dir> [MiB, default 64] [echo rounds]
# Prints figures only; it never fails on a time.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
bench="$build/bench/terminal/zx_terminal_bench"
if [[ ! -x "$bench" ]]; then
  echo "terminal: $bench not built; skipped"
  exit 0
fi
"$bench" "${2:-64}" "${3:-2000}"
if [[ -x "$build/desktop/zephranox" ]]; then
  bash "$root/desktop/test/private_network.sh" python3 "$root/bench/terminal/idle_tabs.py" "$build/desktop/zephranox"
fi
