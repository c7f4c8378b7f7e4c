#!/usr/bin/env bash
# Renders a fixed set of 27 songs through velour-render as 32-bit float WAVs
# and prints one md5 a render: every factory program with a five-note phrase,
# and extra renders that reach the windows, the filter types, every LFO shape,
# the random steps, mono with glide, the delay, reverse, a full reverb, three
# other sample rates and odd block sizes. A change meant to keep the sound
# keeps every line of this output.
#
#   scripts/render_checksums.sh [BIN_DIR] [OUT_DIR]   (defaults build/bin, a temporary folder)
set -euo pipefail

bin="${1:-build/bin}"
out="${2:-$(mktemp -d)}"
render="$bin/velour-render"
mkdir -p "$out"

phrase=(--note C3:100:0:1.5 --note G3:90:0.25:1.2 --note E4:80:0.5:1 --note C5:110:1.0:0.6 --note A2:70:1.3:1.0)

run() {
    local name="$1"
    shift
    "$render" --bits 32f --length 4 "$@" -o "$out/$name.wav" 2>/dev/null
    echo "$(md5sum < "$out/$name.wav" | cut -d' ' -f1)  $name"
}

for p in $(seq 0 20); do
    run "program-$p" --program "$p" "${phrase[@]}"
done
run sharp-bp-oct-sin --set window=SHARP --set ftype=BP --set quant=OCT --set lshape=SIN \
    --set lrate=3 --set lpos=0.5 --set lcut=0.6 --set pscat=7 --rate 44100 --block 37 "${phrase[@]}"
run perc-hp-5th-sqr --set window=PERC --set ftype=HP --set quant=5TH --set lshape=SQR \
    --set lrate=2 --set lsize=0.7 --set pscat=12 --set reverse=0.5 --rate 96000 --block 1024 "${phrase[@]}"
run mono-glide-tri --set vmode=MONO --set glide=0.3 --set lshape=TRI --set lpos=-0.4 --set fenv=0.8 \
    --set scan=0.7 --block 1 "${phrase[@]}"
run delay-sh --set dmix=0.8 --set lshape="S&H" --set lrate=6 --set lcut=-0.7 --set spray=0.9 "${phrase[@]}"
run reverse-full-reverb --set reverse=1 --set rmix=1 --set rsize=15 --set reso=0.9 --rate 8000 --block 37 "${phrase[@]}"
run all-fx-small-blocks --program 5 --set dmix=0.6 --set rmix=0.8 --set density=120 --set size=0.6 \
    --set volume=12 --block 16 "${phrase[@]}"
