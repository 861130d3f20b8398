#!/usr/bin/env bash
# Starts the product: the desktop application when a display is available,
# otherwise the service alone on 127.0.0.1:4688.
set -euo pipefail
build=${1:-build}
desktop="$build/desktop/zephranox"
operator="$build/internal/operator/zephranox-operator"
if [[ -x "$desktop" && ( -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ) ]]; then
  exec "$desktop"
fi
if [[ -x "$desktop" ]]; then
  echo "no display found: starting the service alone"
fi
exec "$operator"
