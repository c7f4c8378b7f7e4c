#!/usr/bin/env bash
# End-to-end check of a player's own sound in the standalone app: a WAV file
# chosen with the mouse alone, through the sheet's "Load a sound..." tag and
# the file dialog it opens, plays at once (the source tag names it), is in the
# settings file a moment later, survives SIGKILL, and is back when the app
# starts again: on the sheet, pixel for pixel, and in the state the app saves.
#
# Runs under the same private display, JACK server and fresh HOME as
# persistence_test.sh (session.sh beside this script). The screenshots are
# kept in test-artefacts/ beside the build's bin/.
#
# Usage: own_sound_test.sh path/to/Velour

set -euo pipefail
export LC_ALL=C

app="${1:?usage: own_sound_test.sh path/to/Velour}"
logTag=own-sound
source "$(dirname "${BASH_SOURCE[0]}")/session.sh"
openSession import convert compare

artefacts="$(dirname "$app")/../test-artefacts"
mkdir -p "$artefacts"

# A screenshot of the whole screen into the work folder and the artefacts.
screenshot() {
    local name="$1" what="$2"
    import -window root "$work/$name" 2>>"$work/import.log" || fail "$what: import could not take a screenshot"
    cp "$work/$name" "$artefacts/$name"
}

# The header's tags from a screenshot. The row 4 pixels below their top edges
# crosses the two sides of each outlined tag and the whole of the filled
# source tag, and no text: "<", the name, ">" (two runs each), the source tag
# (one), then the voices tag, the sound tag and "Turn over" (two each), 13
# runs in all. Leaves the sound tag's centre in `soundTagX`.
findSoundTag() {
    local shot="$1" what="$2" runs
    read -r -a runs < <(inkRuns "$shot" 55 74 1090)
    ((${#runs[@]} == 26)) ||
        fail "$what: $((${#runs[@]} / 2)) ink runs on the header's row y 74, not the 13 of its tags: ${runs[*]}"
    soundTagX=$(((runs[18] + runs[21] + 1) / 2))
}

# Waits until the settings file holds a state with the own sound named $1
# playing; a state that carries a sound is far longer than one without.
waitForSoundInSettings() {
    local name="$1" what="$2" i encoded
    for ((i = 0; i < 150; ++i)); do
        encoded="$(settingsValue filterState 2>/dev/null || true)"
        if ((${#encoded} > 4000)); then
            readSavedState "$what"
            [ "$soundName" = "$name" ] && ((soundFlags & 1)) && return 0
        fi
        sleep 0.1
    done
    fail "$what: the settings file did not get the sound $name within 15 s (it holds \"$soundName\", flags \"$soundFlags\")"
}

# ---- The sound: a short bell chord, as any WAV a player has ------------------
render="$(dirname "$app")/velour-render"
[ -x "$render" ] || fail "no velour-render beside the app at $render"
soundFile="$work/sounds/bells.wav"
mkdir -p "$(dirname "$soundFile")"
"$render" --preset "grain bells" --note C4 --note G4:90:0.1 --length 0.4 --rate 44100 --bits 16 \
    -o "$soundFile" >"$work/render.log" 2>&1 || fail "velour-render could not make the sound file"
log "made $soundFile ($(stat -c %s "$soundFile") bytes)"

# ---- 1. Load it through the sheet's header -----------------------------------
log "1. start, press \"Load a sound...\", choose the file in the dialog"
startApp
checkSheetScale "$appWindow" "run 1"
sheetOnScreen "$appWindow"
screenshot own-sound-before.png "run 1"
findSoundTag "$work/own-sound-before.png" "run 1"
xdotool mousemove --window "$appWindow" $((sheetLeft + soundTagX)) $((sheetTop + 81)) click 1
openInDialog 'Load a sound' "$soundFile" "run 1"
waitForSoundInSettings bells.wav "run 1"
# 0.4 s at the engine's 48 kHz source rate.
((soundSamples == 19200)) || fail "run 1: the saved sound holds $soundSamples samples, not the 19200 of 0.4 s at 48 kHz"
checkAllParams "run 1"
log "   the settings file holds bells.wav, playing, $soundSamples samples, and the table defaults"

# The header now names the sound: the source tag reads otherwise.
sleep 0.3
screenshot own-sound-loaded.png "run 1"
sheetCrop "$work/own-sound-before.png" 0 60 1200 40 "$work/header-before.png"
sheetCrop "$work/own-sound-loaded.png" 0 60 1200 40 "$work/header-loaded.png"
changed="$(compare -metric AE "$work/header-before.png" "$work/header-loaded.png" null: 2>&1 || true)"
[[ "$changed" =~ ^[0-9]+$ ]] || fail "run 1: compare gave \"$changed\" for the header"
((changed >= 200)) || fail "run 1: only $changed pixels of the header changed after loading; the source tag does not name the sound"
log "   $changed pixels of the header changed"

# ---- 2. SIGKILL, start again: the sound is back --------------------------------
log "2. SIGKILL, restart"
kill -KILL "$appPid"
wait "$appPid" 2>/dev/null || true
forget "$appPid"
startApp
checkSheetScale "$appWindow" "run 2"
sheetOnScreen "$appWindow"
screenshot own-sound-restored.png "run 2"
# The header, the line under it and the strip with the sound's overview and
# length, as they were before the kill.
sheetCrop "$work/own-sound-loaded.png" 0 60 1200 230 "$work/top-loaded.png"
sheetCrop "$work/own-sound-restored.png" 0 60 1200 230 "$work/top-restored.png"
differing="$(compare -metric AE "$work/top-loaded.png" "$work/top-restored.png" null: 2>&1 || true)"
[[ "$differing" =~ ^[0-9]+$ ]] || fail "run 2: compare gave \"$differing\" for the top of the sheet"
((differing == 0)) || fail "run 2: $differing pixels of the header and the strip differ from before the kill"
log "   the header, the note and the strip are as before the kill, pixel for pixel"

quitApp "$appWindow" "$appPid" "run 2"
readSavedState "run 2"
[ "$soundName" = bells.wav ] && ((soundFlags & 1)) && ((soundSamples == 19200)) ||
    fail "run 2: the state saved after the restart holds sound \"$soundName\" (flags \"$soundFlags\", $soundSamples samples)"
checkAllParams "run 2"
log "   saved again on quitting: bells.wav, playing, $soundSamples samples"

log "PASS: $runs starts in $((SECONDS - started)) s"
