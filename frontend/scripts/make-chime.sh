#!/usr/bin/env bash
# Makes the investigation-complete chime: two soft sine notes (E6 then A6)
# with a short fade, mono, written as MP3. Needs sox with its MP3 format
# (scripts/apt/frontend.txt).
set -euo pipefail
out=${1:-"$(dirname "$0")/../public/assets/notification-053a2fe6.mp3"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sox -n -r 44100 -c 1 "$tmp/a.wav" synth 0.18 sine 1318.5 fade q 0.01 0.18 0.12 vol 0.5
sox -n -r 44100 -c 1 "$tmp/b.wav" synth 0.42 sine 1760 fade q 0.01 0.42 0.35 vol 0.5
sox "$tmp/a.wav" "$tmp/b.wav" -C 64 "$out"
