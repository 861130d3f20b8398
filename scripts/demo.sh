#!/usr/bin/env bash
# `make demo`: the whole product against a demo world, with no cluster of one's own. The world
# (tests/demo) is a fake cluster with logs that keep coming, a Helm release and metrics, the
# Prometheus double, and the orchestrator double standing in for the assistant's backend. It
# all runs in a home folder of its own under the build folder, so that the user's kubeconfig,
# helm settings and ~/.zephranox are never read or written. With a display the desktop app
# starts; without one, the service alone. Ctrl+C, or closing the app, stops everything.
#
# Usage: scripts/demo.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
desktop="$build/desktop/zephranox"
operator="$build/internal/operator/zephranox-operator"
demo="$build/demo"
home="$demo/home"
arch=$(uname -m)

for port in 4688 4689; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is taken: stop what listens there (another Zephranox?) and try again" >&2
    exit 1
  fi
done

# The home is kept between runs, so that what the app keeps there (the first start's choices,
# settings, search indexes) stays; only the world is made anew.
rm -rf "$demo/resources"
mkdir -p -m 0700 "$home"
# The companions the desktop app starts: the real service, and the assistant's stand-in that
# talks about the demo world.
mkdir -p "$demo/resources/bin/operator" "$demo/resources/bin/orchestrator"
ln -s "$operator" "$demo/resources/bin/operator/zephranox-operator-$arch-unknown-linux-gnu"
orchestrator="$demo/resources/bin/orchestrator/zephranox-orchestrator-$arch-unknown-linux-gnu"
printf '#!/bin/sh\nexec node "%s/tests/demo/assistant.mjs" --port 4689\n' "$root" > "$orchestrator"
chmod 0755 "$orchestrator"

export HOME="$home"
export XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
export XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state"
export HELM_CONFIG_HOME="$XDG_CONFIG_HOME/helm" HELM_CACHE_HOME="$XDG_CACHE_HOME/helm"
export HELM_DATA_HOME="$XDG_DATA_HOME/helm"
export PATH="$root/tools/bin:$PATH"
unset KUBECONFIG

children=()
stop() {
  trap - EXIT INT TERM
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

# The world says one line once it answers.
coproc WORLD { exec node "$root/tests/demo/demo.mjs" --home "$home"; }
children+=("$WORLD_PID")
if ! read -r -t 120 ready <&"${WORLD[0]}"; then
  echo "the demo world did not start; see $home/demo-world.log" >&2
  exit 1
fi
server=$(sed -n 's/.*"server":"\([^"]*\)".*/\1/p' <<<"$ready")
echo "demo cluster \"zephranox-demo\" at $server (kubeconfig $home/.kube/config)"

if [[ -x "$desktop" && ( -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ) ]]; then
  echo "starting the desktop app; close it, or press Ctrl+C, to stop the demo"
  ZEPHRANOX_RESOURCES_DIR="$demo/resources" "$desktop" &
  children+=("$!")
  wait "$!" || true
  exit 0
fi

echo "no display found: starting the service alone, with the assistant's stand-in on port 4689"
"$orchestrator" >"$demo/orchestrator.log" 2>&1 &
children+=("$!")
"$operator" >"$demo/operator.log" 2>"$demo/operator-error.log" &
children+=("$!")
for _ in $(seq 1 200); do
  if (exec 3<>/dev/tcp/127.0.0.1/4688) 2>/dev/null; then break; fi
  sleep 0.1
done
echo "the service listens on http://127.0.0.1:4688 (logs in $demo); press Ctrl+C to stop the demo"
wait -n "${children[@]:1}" || true
