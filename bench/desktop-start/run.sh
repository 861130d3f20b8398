#!/usr/bin/env bash
# Desktop start-up benchmark: bench/desktop-start/run.sh <build-dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/run.py" "${1:-build}"
