#!/usr/bin/env bash
# Velour in jalv, the reference LV2 host, on a private JACK dummy server:
# jack_midiseq loops a two-note sequence into the plug-in's MIDI input and
# jack_rec records its two outputs; the take must start silent (nothing is
# connected to the MIDI input yet), then sound, every sample clean.
#
# jalv sees only the bundle under test (LV2_PATH is a private folder with a
# link to it, plus the system's LV2 vocabularies), runs without its UI, and
# gets a HOME of its own.
#
# Usage: jalv_test.sh path/to/Velour.lv2 PLUGIN_URI path/to/velour-lv2-wavcheck

set -euo pipefail
export LC_ALL=C

bundle="${1:?usage: jalv_test.sh path/to/Velour.lv2 PLUGIN_URI path/to/velour-lv2-wavcheck}"
uri="${2:?usage: jalv_test.sh path/to/Velour.lv2 PLUGIN_URI path/to/velour-lv2-wavcheck}"
wavcheck="${3:?usage: jalv_test.sh path/to/Velour.lv2 PLUGIN_URI path/to/velour-lv2-wavcheck}"
started=$SECONDS
recordSeconds=4

log() { printf "[jalv] %3ds  %s\n" $((SECONDS - started)) "$*"; }

work=""
jackPid=""
jalvPid=""
seqPid=""
recPid=""
jalvTemp=""
failed=0

fail() {
    failed=1
    echo "[jalv] FAIL: $*" >&2
    exit 1
}

# Ends one process started here: SIGTERM, up to 3 s to finish (jackd removes
# its semaphores and sockets on the way out), then SIGKILL.
# The folder jalv made in /tmp: the one that was not there before it started.
# With another jalv starting at the same moment it is not ours to know.
jalvTempsBefore=""
findJalvTemp() {
    local dir found=()
    for dir in /tmp/jalv-*; do
        [ -d "$dir" ] || continue
        [[ "$jalvTempsBefore" == *" $dir "* ]] || found+=("$dir")
    done
    ((${#found[@]} != 1)) || jalvTemp="${found[0]}"
}

source "$(dirname "${BASH_SOURCE[0]}")/../lib/processes.sh"

cleanup() {
    local status=$?
    # The clients first, so they leave the server before it goes.
    stopProcess "$recPid"
    stopProcess "$seqPid"
    stopProcess "$jalvPid"
    # jalv removes its folder in /tmp when it exits cleanly, not when it crashes.
    [ -n "$jalvTemp" ] || [ -z "$jalvPid" ] || findJalvTemp
    [ -z "$jalvTemp" ] || rmdir "$jalvTemp" 2>/dev/null || true
    exec 4>&-
    stopProcess "$jackPid"
    if [ -n "$work" ] && [ -d "$work" ]; then
        if [ "$failed" -ne 0 ] || [ "$status" -ne 0 ]; then
            showLogs "$work"
        fi
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for tool in jackd jalv jack_midiseq jack_rec jack_lsp jack_connect jack_wait; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs jackd2, jalv and jack-tools)"
done
[ -f "$bundle/manifest.ttl" ] || fail "no bundle at $bundle (build the Velour_LV2 target first)"
[ -x "$wavcheck" ] || fail "no WAV checker at $wavcheck"

work="$(mktemp -d "${TMPDIR:-/tmp}/velour-jalv.XXXXXXXX")"
mkdir -p "$work/lv2" "$work/home"
ln -s "$(cd "$bundle" && pwd)" "$work/lv2/Velour.lv2"

# ---- A private JACK server -------------------------------------------------
server="velour-lv2-$$"
startJackDummy "$server" 256 "$work/jackd.log" || fail "the JACK dummy server \"$server\" did not come up within 20 s"
log "JACK dummy server \"$server\" running (48000 Hz, 256 frames)"

portExists() { jack_lsp -s "$server" 2>/dev/null | grep -qxF "$1"; }
alive() { kill -0 "$1" 2>/dev/null; }

# ---- jalv ------------------------------------------------------------------
# jalv's console reads commands from its input and quits at its end, so the
# input is a FIFO this script holds open (and never writes to).
mkfifo "$work/jalv.in"
exec 4<>"$work/jalv.in"
client="velour-$$"
# This jalv makes a folder /tmp/jalv-XXXXXX whatever TMPDIR says: note the
# ones there before, so that the one it makes can be told apart.
jalvTempsBefore=" $(shopt -s nullglob; echo /tmp/jalv-*) "
env HOME="$work/home" LV2_PATH="$work/lv2:/usr/lib/lv2" \
    jalv -x -n "$client" "$uri" <&4 >"$work/jalv.log" 2>&1 &
jalvPid=$!
for port in audio_out_1 audio_out_2 in; do
    waitFor 20 portExists "$client:$port" || {
        alive "$jalvPid" || fail "jalv exited before creating its ports"
        fail "jalv created no port $client:$port within 20 s"
    }
done
findJalvTemp
log "jalv is running $uri as JACK client \"$client\""

# ---- The notes and the recorder --------------------------------------------
# A one-second loop: C4 from the start for 0.75 s, G4 from 0.5 s for 0.375 s.
sequencer="notes-$$"
jack_midiseq "$sequencer" 48000 0 60 36000 24000 67 18000 >"$work/midiseq.log" 2>&1 &
seqPid=$!
waitFor 10 portExists "$sequencer:out" || fail "jack_midiseq created no port $sequencer:out within 10 s"

# jack_rec names itself "jackrec" and connects the ports it is given; its
# take runs from then for the duration.
take="$work/take.wav"
jack_rec -f "$take" -d "$recordSeconds" -b 24 "$client:audio_out_1" "$client:audio_out_2" >"$work/jack_rec.log" 2>&1 &
recPid=$!
recording() { jack_lsp -s "$server" -c "$client:audio_out_2" 2>/dev/null | grep -q '^ *jackrec:'; }
waitFor 10 recording || fail "jack_rec did not connect to $client:audio_out_2 within 10 s"
# A moment of the take before any note can reach the plug-in.
sleep 0.5
jack_connect -s "$server" "$sequencer:out" "$client:in" || fail "jack_connect $sequencer:out -> $client:in failed"
log "recording ${recordSeconds} s; the note loop is connected to $client:in"

recStatus=0
recorderDone() { ! kill -0 "$recPid" 2>/dev/null; }
waitFor $((recordSeconds + 20)) recorderDone || fail "jack_rec still running $((recordSeconds + 20)) s after it started"
wait "$recPid" || recStatus=$?
recPid=""
[ "$recStatus" -eq 0 ] || fail "jack_rec exited with status $recStatus"
[ -s "$take" ] || fail "jack_rec wrote no file"
alive "$jalvPid" || fail "jalv exited while the notes played"

"$wavcheck" "$take" --channels 2 --rate 48000 --min-seconds $((recordSeconds - 1)) \
    --min-leading-silence 0.2 --min-sounding 2 || fail "the take from jalv does not hold a clean, sounding note"

# Without real-time scheduling a busy machine makes the dummy driver late now
# and then; the count tells how calm the run was.
log "jackd logged $(grep -c 'XRun' "$work/jackd.log" || true) xrun reports"
log "PASS in $((SECONDS - started)) s"
