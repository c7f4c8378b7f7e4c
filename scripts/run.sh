#!/usr/bin/env bash
# `make run`: starts the standalone app where there is a display; without one,
# says so plainly and does something useful instead.
set -euo pipefail
buildDir="${1:-build}"
bin="$buildDir/bin"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo "Starting $bin/Velour"
    exec "$bin/Velour"
fi

echo "No display found (DISPLAY is not set), so the Velour app cannot open its window."
if [ -x "$bin/velour-render" ]; then
    out="$(cd "$buildDir" && pwd)/demo"
    mkdir -p "$out"
    echo "Rendering a short demo of a few presets instead:"
    for preset in "Velour Choir" "Grain Bells" "Glitch Swarm" "Metal Bass"; do
        file="$out/$(echo "$preset" | tr ' A-Z' '-a-z').wav"
        "$bin/velour-render" --preset "$preset" --note C3:100:0:2 --note G3:90:0.5:1.5 --note E4:80:1:1 --length 5 -o "$file"
        echo "  $file"
    done
else
    out="$(cd "$buildDir" && pwd)/sources"
    "$bin/velour-sources" "$out"
fi
echo "To play the app, run $bin/Velour on a machine with a display."
