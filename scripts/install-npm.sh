#!/usr/bin/env bash
# Runs `npm ci` in every folder of the repository that commits a package-lock.json,
# skipping folders whose installed tree already matches their lock file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
while IFS= read -r lock; do
  dir=$(dirname "$lock")
  stamp="$dir/node_modules/.zx-lock-hash"
  hash=$(sha256sum "$lock" | cut -d' ' -f1)
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$hash" ]]; then continue; fi
  echo "npm ci in $dir"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$hash" > "$stamp"
done < <(find . -name package-lock.json -not -path '*/node_modules/*' -not -path './build/*' | sort)
for extra in "$root"/scripts/install-extra-*.sh; do
  [[ -e "$extra" ]] && bash "$extra"
done
exit 0
