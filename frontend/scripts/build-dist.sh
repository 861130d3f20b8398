#!/usr/bin/env bash
# Builds the entry page and the splash page into a staging folder, then
# publishes it into the shared dist/ folder file by file.
# Usage: build-dist.sh <staging dir> <dist dir>
set -euo pipefail
dir=$(cd "$(dirname "$0")/.." && pwd)
staging=$1
dist=$2
cd "$dir"
bash scripts/ensure-deps.sh
npx --no-install tsc -p tsconfig.json
npx --no-install vite build --logLevel warn --outDir "$staging" --emptyOutDir
npx --no-install vite build --logLevel warn -c vite.splash.config.ts --outDir "$staging"
mkdir -p "$dist"
exec 9>"$dir/.dist-publish.lock"
flock 9
node scripts/publish-dist.mjs "$staging" "$dist"
