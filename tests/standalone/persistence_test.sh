#!/usr/bin/env bash
# End-to-end check of the standalone app: it starts on a machine without a
# sound card, keeps the program number and the controls a player moved across
# restarts, and lets two copies run side by side.
#
# The app runs under a private Xvfb display with a fresh HOME and, where jackd
# is installed, a private JACK server (session.sh beside this script). Every
# step a player would take goes through the window with xdotool: the title
# bar's close button, the wrapper's Options menu and its
# file dialog, and the faders printed on the editor's sheet (a drag on a
# continuous one, a press on a cell of a choice one), the header's ">" tag
# that steps to the next program, and a key of the sheet's keyboard, held while
# a screenshot shows the grains it plays. The screenshots are kept in
# test-artefacts/ beside the build's bin/.
#
# Usage: persistence_test.sh path/to/Velour

set -euo pipefail
export LC_ALL=C

app="${1:?usage: persistence_test.sh path/to/Velour}"
logTag=standalone
source "$(dirname "${BASH_SOURCE[0]}")/session.sh"
openSession import

# The header's first tags are outlined boxes 22 pixels high from y 70: "<" at
# x 60, the program's name from x 90, as wide as the name needs but at least
# 150, then ">" 24 wide and 6 after it, then the filled source tag. The row 4
# pixels below their top edges crosses the sides of the boxes and no text, so
# right of x 87 the first four ink runs on it are the sides of the name tag and
# of ">". Reading them from the screenshot keeps the press on ">" for a name of
# any length, and shows that the header sits where the sheet says. Leaves the
# name tag's width in `nameW` and the centre of ">" in `nextX`.
findNextTag() {
    local shot="$1" what="$2" edges
    read -r -a edges < <(inkRuns "$shot" 87 74 600)
    edges=("${edges[@]:0:8}")
    ((${#edges[@]} == 8)) || fail "$what: found ${#edges[@]} ends of ink runs on the header's row y 74, not the 8 of the name tag's and the \">\" tag's sides: ${edges[*]}"
    local nameLeft=${edges[0]} nameRight=${edges[3]} nextLeft=${edges[4]} nextRight=${edges[7]}
    nameW=$((nameRight + 1 - nameLeft))
    ((nameLeft >= 89 && nameLeft <= 91)) || fail "$what: the name tag starts at x $nameLeft of the sheet, not 90"
    ((nameW >= 149)) || fail "$what: the name tag is $nameW pixels wide, less than its least width 150"
    ((nextLeft - nameRight - 1 >= 5 && nextLeft - nameRight - 1 <= 7)) ||
        fail "$what: $((nextLeft - nameRight - 1)) pixels between the name tag and the next box, not 6 (runs ${edges[*]})"
    ((nextRight + 1 - nextLeft >= 23 && nextRight + 1 - nextLeft <= 25)) ||
        fail "$what: the box after the name tag is $((nextRight + 1 - nextLeft)) pixels wide, not the 24 of \">\" (runs ${edges[*]})"
    nextX=$(((nextLeft + nextRight + 1) / 2))
}

# ---- 1. First start: no settings file ------------------------------------------
log "1. first start with a fresh HOME"
[ ! -e "$settings" ] || fail "the fresh HOME already has a settings file"
startApp
logAudioDevice
quitApp "$appWindow" "$appPid" "first start"

readSavedState "first start"
[ "$(stateProgram)" = "0" ] || fail "first start: saved program is $(stateProgram), expected 0"
# A state that was never restored lists its parameters in ascending id order.
sortedIds="$(printf '%s\n' "${paramIds[@]}" | sort)"
[ "$(printf '%s\n' "${savedIds[@]}")" = "$sortedIds" ] ||
    fail "first start: the PARAM ids are not the 32 ids in ascending order: ${savedIds[*]}"
checkAllParams "first start"
for key in windowX windowY; do
    [ -n "$(settingsValue "$key")" ] || fail "first start: the settings file has no $key"
done
grep -q '<VALUE name="audioSetup"' "$settings" ||
    fail "first start: no audioSetup key; the wrapper writes it when it shuts the audio device down at quit"
log "   saved: program 0 and the 32 table defaults (cutoff ${saved[cutoff]}, volume ${saved[volume]})"

# ---- 2. Load a state with program 3, move two controls, quit -----------------
log "2. load a saved state holding program 3 through Options, move two controls"
# The state file is the state the app just saved with program 3 and four
# edited values written in (source, cutoff, resonance, grain window), as
# "Save current state..." leaves it after a player chose program 3 and
# edited those; same envelope, new length.
loadedXml="$(sed -e 's/ program="0"/ program="3"/' \
                 -e 's/<PARAM id="src" value="[^"]*"/<PARAM id="src" value="5"/' \
                 -e 's/<PARAM id="cutoff" value="[^"]*"/<PARAM id="cutoff" value="3100.0"/' \
                 -e 's/<PARAM id="reso" value="[^"]*"/<PARAM id="reso" value="0.45"/' \
                 -e 's/<PARAM id="window" value="[^"]*"/<PARAM id="window" value="1"/' <<<"$stateXml")"
stateFile="$work/states/program3.state"
mkdir -p "$(dirname "$stateFile")"
length=${#loadedXml}
{
    printf 'VC2!'
    printf '%b' "$(printf '\\x%02x' $((length & 255)) $((length >> 8 & 255)) \
                                     $((length >> 16 & 255)) $((length >> 24 & 255)))"
    printf '%s' "$loadedXml"
    printf '\0'
} >"$stateFile"
[ "$(stat -c %s "$stateFile")" -eq $((length + 9)) ] || fail "could not write the state file"

startApp
secondWindow="$appWindow"
secondPid="$appPid"
waitForFocus "$secondWindow" "run 2"
chooseOption "$secondWindow" 3 "run 2"
openInDialog 'Load a saved state' "$stateFile" "run 2"

checkSheetScale "$secondWindow" "run 2"
# Position: drag 400 pixels right, far past the right end, to 100 %.
dragFader "$secondWindow" pos 400
# Grain window: press the third of SMOOTH, SHARP, PERC.
pressChoice "$secondWindow" window 2 3
# Keep a picture of the sheet as the player left it; give the editor's
# 30-per-second repaint time to draw the last move first.
sleep 0.3
shot="$work/standalone-sheet.png"
import -window root "$shot" 2>"$work/import.log" || fail "run 2: import could not take a screenshot"
artefacts="$(dirname "$app")/../test-artefacts"
mkdir -p "$artefacts"
cp "$shot" "$artefacts/standalone-sheet.png"
log "   screenshot of the sheet after the moves: $(cd "$artefacts" && pwd)/standalone-sheet.png"
logAudioDevice
quitApp "$secondWindow" "$secondPid" "run 2"

readSavedState "run 2"
[ "$(stateProgram)" = "3" ] || fail "run 2: saved program is $(stateProgram), expected 3 from the loaded state"
[ "$(settingsValue lastStateFile)" = "$stateFile" ] ||
    fail "run 2: lastStateFile is \"$(settingsValue lastStateFile)\", expected $stateFile"
expected=([src]=5 [cutoff]=3100 [reso]=0.45 [pos]=1 [window]=2)
checkAllParams "run 2"
log "   saved: program 3, src 5, cutoff 3100, reso 0.45 from the file; pos 1 and window 2 from the editor"

# ---- 3. Start again: everything comes back; move one more control -----------
log "3. restart, move one more control, quit"
startApp
thirdWindow="$appWindow"
checkSheetScale "$thirdWindow" "run 3"
# Scan: drag 400 pixels left, far past the left end, to -100 %.
dragFader "$thirdWindow" scan -400
quitApp "$thirdWindow" "$appPid" "run 3"
readSavedState "run 3"
[ "$(stateProgram)" = "3" ] || fail "run 3: saved program is $(stateProgram), expected 3 restored from the settings"
# Had the restart not restored the state, these would be back at their defaults.
expected[scan]=-1
checkAllParams "run 3"
log "   saved: program 3 and every value of run 2 restored, scan -1 from the editor"

# ---- 4. Step to the next program and play a key ----------------------------
log "4. restart, step to the next program with \">\", hold a key"
startApp
fourthWindow="$appWindow"
fourthPid="$appPid"
checkSheetScale "$fourthWindow" "run 4"
sheetOnScreen "$fourthWindow"
beforeShot="$work/standalone-before-next.png"
import -window root "$beforeShot" 2>>"$work/import.log" || fail "run 4: import could not take a screenshot"
cp "$beforeShot" "$artefacts/"
findNextTag "$beforeShot" "run 4"
log "   the name tag is $nameW pixels wide, so \">\" is centred at x $nextX of the sheet"
xdotool mousemove --window "$fourthWindow" $((sheetLeft + nextX)) $((sheetTop + 81)) click 1
# Two of the editor's 30-per-second repaints.
sleep 0.3
nextShot="$work/standalone-after-next.png"
import -window root "$nextShot" 2>>"$work/import.log" || fail "run 4: import could not take a screenshot"
cp "$nextShot" "$artefacts/"
# The name tag shows the next program's name: its pixels change.
sheetCrop "$beforeShot" 90 70 "$nameW" 22 "$work/name-before.png"
sheetCrop "$nextShot" 90 70 "$nameW" 22 "$work/name-after.png"
# compare prints the count of differing pixels and exits with 1 when there are any.
nameChange="$(compare -metric AE "$work/name-before.png" "$work/name-after.png" null: 2>&1 || true)"
[[ "$nameChange" =~ ^[0-9]+$ ]] || fail "run 4: compare gave \"$nameChange\" for the name tag"
((nameChange >= 50)) ||
    fail "run 4: only $nameChange pixels of the name tag changed after the press on \">\"; it still shows the old program"
log "   the press on \">\" redrew $nameChange pixels of the name tag"

# Middle C, below the black keys; the processor plays it while the mouse holds it.
xdotool mousemove --window "$fourthWindow" $((sheetLeft + 495)) $((sheetTop + 805)) mousedown 1
sleep 0.7
playShot="$work/standalone-playing.png"
import -window root "$playShot" 2>>"$work/import.log" || fail "run 4: import could not take a screenshot"
xdotool mouseup 1
cp "$playShot" "$artefacts/"
log "   screenshots before and after \">\" and while the key sounds: standalone-before-next.png, standalone-after-next.png, standalone-playing.png"
if [ -n "$jackServer" ]; then
    # With nothing sounding the histogram's band above its baseline is empty
    # paper; the grains of the held key raise bumps there, and draw their own
    # small bumps along the strip above the source's waveform.
    inkMask "$nextShot" 86 460 1028 70 "$work/histogram-silent.png"
    inkMask "$playShot" 86 460 1028 70 "$work/histogram-playing.png"
    silentInk="$(inkCount "$work/histogram-silent.png")"
    ((silentInk == 0)) || fail "run 4: $silentInk inked pixels in the histogram's band before any key sounded"
    histogramInk="$(newInk "$work/histogram-playing.png" "$work/histogram-silent.png")"
    inkMask "$nextShot" 86 120 1028 58 "$work/grains-silent.png"
    inkMask "$playShot" 86 120 1028 58 "$work/grains-playing.png"
    grainInk="$(newInk "$work/grains-playing.png" "$work/grains-silent.png")"
    ((histogramInk >= 100 && grainInk >= 50)) ||
        fail "run 4: while the key sounded the sheet gained $histogramInk inked pixels in the histogram (100 wanted) and $grainInk along the grain strip (50 wanted)"
    log "   while the key sounded: $histogramInk new inked pixels in the histogram, $grainInk along the grain strip"
else
    log "   no JACK server, so no audio device plays the key: the check for its grains on the sheet is skipped"
fi
quitApp "$fourthWindow" "$fourthPid" "run 4"
readSavedState "run 4"
[ "$(stateProgram)" = "4" ] || fail "run 4: saved program is $(stateProgram), expected 4, the one after the restored 3"
# Program 4 is the bank's "Dust Of Fifths": its values replace every edit of
# the runs before, and the parameters it leaves out fall back to their defaults.
expected=([src]=6 [pos]=0.3 [spray]=0.3 [size]=0.09 [density]=45 [pscat]=12 [quant]=2
          [width]=1 [aa]=0.6 [ar]=2.5 [dmix]=0.2 [rmix]=0.5 [volume]=-4)
checkAllParams "run 4"
log "   saved: program 4 with its own values in place of the edits of runs 2 and 3"

# ---- 5. Two copies at the same time ------------------------------------------
log "5. two copies at once"
startApp
windowA="$appWindow" pidA="$appPid"
startApp
windowB="$appWindow" pidB="$appPid"
kill -0 "$pidA" 2>/dev/null || fail "two copies: the first copy ended when the second started"
[ "$windowA" != "$windowB" ] || fail "two copies: both processes report the same window"
count="$(xdotool search --onlyvisible --name '^Velour$' 2>/dev/null | wc -l)"
[ "$count" -eq 2 ] || fail "two copies: $count windows named Velour, expected 2"
logAudioDevice
quitApp "$windowB" "$pidB" "second copy"
quitApp "$windowA" "$pidA" "first copy"
readSavedState "two copies"
[ "$(stateProgram)" = "4" ] || fail "two copies: saved program is $(stateProgram), expected 4"
checkAllParams "two copies"

if [ -n "$jackServer" ]; then
    log "JACK reported $(grep -c 'XRun' "$work/jackd.log" || true) xruns of the app over the whole test"
fi
log "PASS: $runs starts in $((SECONDS - started)) s"
