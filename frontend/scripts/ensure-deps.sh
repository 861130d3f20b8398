#!/usr/bin/env bash
# Installs the front-end's npm tree when it does not match package-lock.json.
# Several build folders may build at once, so the install holds a lock.
set -euo pipefail
dir=$(cd "$(dirname "$0")/.." && pwd)
cd "$dir"
stamp=node_modules/.zx-lock-hash
hash=$(sha256sum package-lock.json | cut -d' ' -f1)
[[ -f "$stamp" && "$(cat "$stamp")" == "$hash" ]] && exit 0
exec 9>"$dir/.npm-install.lock"
flock 9
[[ -f "$stamp" && "$(cat "$stamp")" == "$hash" ]] && exit 0
echo "npm ci in $dir"
npm ci --no-audit --no-fund --loglevel=error >/dev/null
echo "$hash" > "$stamp"
