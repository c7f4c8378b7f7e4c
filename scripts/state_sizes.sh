#!/usr/bin/env bash
# Prints how large a saved state grows with a minute of the player's own
# sound: music-like sound and white noise (made by velour-sound-bench) and a
# minute of speech, spoken by espeak-ng and cut to length with sox (both
# installed here if missing; the build itself needs neither). Figures only.
#   scripts/state_sizes.sh [BUILD_DIR]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
missing=()
command -v espeak-ng >/dev/null || missing+=(espeak-ng)
command -v sox >/dev/null || missing+=(sox)
if [ "${#missing[@]}" -gt 0 ]; then
    echo "state_sizes: installing ${missing[*]}" >&2
    if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A passage read twice over is longer than a minute; sox keeps the first minute.
text="Granular synthesis cuts a recording into short grains and plays them back in new orders, \
at new pitches and at new speeds. Each grain lasts a few milliseconds to a few hundred, \
and its window shapes how it fades in and out. Many grains at once make a cloud of sound; \
a single grain, repeated, makes a tone whose colour comes from the recording itself."
espeak-ng -s 150 -w "$work/speech-long.wav" "$text $text $text"
sox "$work/speech-long.wav" "$work/speech.wav" pad 0 60 trim 0 60
"$build/bin/velour-sound-bench" 3 "$work/speech.wav"
