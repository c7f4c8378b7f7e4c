#!/usr/bin/env bash
# End-to-end check of the standalone app: it starts on a machine without a
# sound card, keeps the program number and the controls a player moved across
# restarts, and lets two copies run side by side.
#
# The app runs under a private Xvfb display with a fresh HOME, so the settings
# file it reads and writes (~/.config/Velour.settings) is its own. Where jackd
# is installed, a private JACK server with the dummy backend gives it a real
# audio device. Every step a player would take goes through the window with
# xdotool: the title bar's close button, the wrapper's Options menu and its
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
started=$SECONDS

log() { printf "[standalone] %3ds  %s\n" $((SECONDS - started)) "$*"; }

work=""
xvfbPid=""
jackPid=""
appPids=()
failed=0

fail() {
    failed=1
    echo "[standalone] FAIL: $*" >&2
    exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/../lib/processes.sh"

cleanup() {
    local status=$? pid
    # The apps first, so they leave the JACK server before it goes.
    for pid in "${appPids[@]}" $jackPid $xvfbPid; do
        stopProcess "$pid"
    done
    if [ -n "$work" ] && [ -d "$work" ]; then
        if [ "$failed" -ne 0 ] || [ "$status" -ne 0 ]; then
            for f in "$work"/*.log; do
                [ -s "$f" ] || continue
                echo "---- $(basename "$f") ----" >&2
                tail -n 40 "$f" >&2
            done
            if [ -f "$work/home/.config/Velour.settings" ]; then
                echo "---- Velour.settings ----" >&2
                cat "$work/home/.config/Velour.settings" >&2
            fi
        fi
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[ -x "$app" ] || fail "no app at $app (build the Velour_Standalone target first)"
for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/velour-standalone.XXXXXXXX")"
home="$work/home"
settings="$home/.config/Velour.settings"
mkdir -p "$home"

# ---- The codec of the settings file ----------------------------------------
# The wrapper stores the plug-in state with juce::MemoryBlock::toBase64Encoding,
# which is not RFC 4648 base64: the text is "<byte count>.<characters>", the
# alphabet is ".A-Za-z0-9+", and each character carries the next six bits of
# the data, least significant bit first.
declare -A sixBits
alphabet='.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+'
for ((i = 0; i < 64; ++i)); do sixBits["${alphabet:i:1}"]=$i; done

# Decodes $1 into the array `bytes` (one decimal value per byte).
decodeMemoryBlock() {
    local text="$1" count="${1%%.*}" chars="${1#*.}"
    [[ "$text" == *.* && "$count" =~ ^[0-9]+$ ]] || return 1
    bytes=()
    local acc=0 nbits=0 c v i
    for ((i = 0; i < ${#chars} && ${#bytes[@]} < count; ++i)); do
        c="${chars:i:1}"
        [ -n "${sixBits[$c]+set}" ] || return 1
        v=${sixBits[$c]}
        acc=$((acc | (v << nbits)))
        nbits=$((nbits + 6))
        while ((nbits >= 8 && ${#bytes[@]} < count)); do
            bytes+=($((acc & 255)))
            acc=$((acc >> 8))
            nbits=$((nbits - 8))
        done
    done
    ((${#bytes[@]} == count))
}

# The value of one key of the settings file (the wrapper writes one VALUE
# element per line, with JUCE's CR LF line ends).
settingsValue() {
    tr -d '\r' <"$settings" | sed -n "s/^ *<VALUE name=\"$1\" val=\"\\([^\"]*\\)\"\\/>\$/\\1/p"
}

# Reads the saved plug-in state out of the settings file, checks its envelope
# (magic "VC2!", the length field, the closing zero byte) and leaves its XML
# text in `stateXml`.
readSavedState() {
    local what="$1" encoded
    [ -f "$settings" ] || fail "$what: no settings file at $settings"
    encoded="$(settingsValue filterState)"
    [ -n "$encoded" ] || fail "$what: the settings file holds no filterState"
    decodeMemoryBlock "$encoded" || fail "$what: filterState is not a MemoryBlock encoding: ${encoded:0:40}..."
    local size=${#bytes[@]}
    ((size >= 9)) || fail "$what: the saved state is only $size bytes"
    local magic
    magic="$(printf '%02x' "${bytes[@]:0:4}")"
    [ "$magic" = "56433221" ] || fail "$what: the state starts with $magic, not the magic VC2!"
    local length=$((bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24))
    ((length == size - 9)) || fail "$what: length field $length, but the block holds $((size - 9)) bytes of text"
    ((bytes[size - 1] == 0)) || fail "$what: the state does not end with a zero byte"
    local escaped
    escaped="$(printf '\\x%02x' "${bytes[@]:8:length}")"
    printf -v stateXml '%b' "$escaped"
    [[ "$stateXml" != *$'\n'* ]] || fail "$what: the state's XML is not on one line"
    [[ "$stateXml" == '<?xml version="1.0" encoding="UTF-8"?> <Velour '* ]] ||
        fail "$what: the state's XML does not open with the declaration and <Velour: ${stateXml:0:80}"
    parseParams
}

# The attribute "program" of the saved state's root element.
stateProgram() {
    [[ "$stateXml" =~ \<Velour\ [^\>]*program=\"([^\"]*)\" ]] || fail "no program attribute in: ${stateXml:0:120}"
    echo "${BASH_REMATCH[1]}"
}

# Splits the state's PARAM elements into `savedIds` (document order) and
# `saved` (value by id).
declare -A saved=()
savedIds=()
parseParams() {
    local rest="$stateXml" id
    saved=()
    savedIds=()
    while [[ "$rest" =~ \<PARAM\ id=\"([^\"]*)\"\ value=\"([^\"]*)\" ]]; do
        id="${BASH_REMATCH[1]}"
        [ -z "${saved[$id]+set}" ] || fail "the saved state has PARAM \"$id\" more than once"
        saved[$id]="${BASH_REMATCH[2]}"
        savedIds+=("$id")
        rest="${rest#*"${BASH_REMATCH[0]}"}"
    done
}

# The 32 parameters and their table defaults, in table order.
paramIds=(src pos scan spray size density window reverse pscat width
          oct fine quant glide ftype cutoff reso fenv aa ad as ar
          lshape lrate lpos lsize lcut vmode dmix rmix rsize volume)
paramDefaults=(0 0.3 0 0.1 0.08 20 0 0 0 0.6
               2 0 0 0 0 9000 0.1 0 0.3 1 0.9 1.5
               1 0.3 0 0 0 0 0 0.3 4 -6)

# What the steps so far have set, by id; every other parameter is expected at
# its table default.
declare -A expected=()

# The saved values are floats written as doubles (0.3 comes back as
# 0.300000011920929), and the framework keeps them as 0..1 fractions of their
# range (the default -6 dB comes back as -5.999998092651367), so they are
# compared within a relative 1e-6.
checkAllParams() {
    local what="$1" i id mismatches
    ((${#savedIds[@]} == 32)) || fail "$what: the state holds ${#savedIds[@]} PARAM elements, not 32"
    mismatches="$(for i in "${!paramIds[@]}"; do
            id="${paramIds[i]}"
            echo "$id ${saved[$id]:-missing} ${expected[$id]:-${paramDefaults[i]}}"
        done | awk '{
            d = $2 - $3; if (d < 0) d = -d
            m = $3 < 0 ? -$3 : $3; if (m < 1) m = 1
            if ($2 !~ /^-?[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?$/ || d > 1e-6 * m)
                printf "%s is %s, expected %s; ", $1, $2, $3 }')"
    [ -z "$mismatches" ] || fail "$what: $mismatches"
}

# ---- Display and audio -----------------------------------------------------
# -displayfd lets Xvfb pick a free display number itself and tells us once it
# accepts connections, so parallel runs never race for a number.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfbPid=$!
exec 3>&-
for ((i = 0; i < 100; ++i)); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfbPid" 2>/dev/null || fail "Xvfb did not start"
    sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb gave no display number within 10 s"
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
log "Xvfb on display $DISPLAY"

# A private JACK server, so the app gets a device without a sound card and
# without touching any JACK server of the machine's user. No real-time
# scheduling: containers and CI runners often refuse it.
jackServer=""
if command -v jackd >/dev/null; then
    jackServer="velour-test-$$"
    export JACK_NO_AUDIO_RESERVATION=1
    jackd --no-realtime -n "$jackServer" -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
    jackPid=$!
    if command -v jack_wait >/dev/null && jack_wait -s "$jackServer" -w -t 5 >/dev/null 2>&1; then
        export JACK_DEFAULT_SERVER="$jackServer"
        log "JACK dummy server \"$jackServer\" running (48000 Hz, 512 frames)"
    else
        log "jackd did not come up; the app will pick whatever device ALSA offers"
        kill "$jackPid" 2>/dev/null || true
        wait "$jackPid" 2>/dev/null || true
        jackPid=""
        jackServer=""
    fi
else
    log "jackd is not installed; the app will pick whatever device ALSA offers"
fi

logAudioDevice() {
    if [ -z "$jackServer" ]; then
        log "   audio device: no JACK server, so whatever ALSA offers (none without a sound card)"
        return
    fi
    # jack_lsp -c prints each port, then its connections indented below it.
    local links
    links="$(jack_lsp -s "$jackServer" -c 2>/dev/null | awk '
        /^[^ \t]/ { port = $0; next }
        port ~ /^Velour/ { sub(/^[ \t]+/, ""); out = out (out ? ", " : "") port " -> " $0 }
        END { print out }')"
    if [ -n "$links" ]; then
        log "   audio device: JACK, $links"
    else
        log "   audio device: the app has no connected JACK ports"
    fi
}

# ---- Driving the app -------------------------------------------------------
# JUCE uses zenity or kdialog for file dialogs when `which` finds them; an
# empty PATH gives it the built-in dialog on every machine, which this script
# knows how to drive. The app needs no other program from PATH.
noTools="$work/no-tools"
mkdir -p "$noTools"

runs=0
appWindow=""
appPid=""

# Starts a copy of the app, waits for its window and leaves the window in
# `appWindow`, the process in `appPid`.
startApp() {
    runs=$((runs + 1))
    local logFile="$work/app$runs.log"
    env HOME="$home" PATH="$noTools" "$app" >"$logFile" 2>&1 &
    appPid=$!
    appPids+=("$appPid")
    appWindow=""
    local i
    for ((i = 0; i < 200; ++i)); do
        appWindow="$(xdotool search --all --onlyvisible --pid "$appPid" --name '^Velour$' 2>/dev/null | head -n 1 || true)"
        [ -n "$appWindow" ] && break
        kill -0 "$appPid" 2>/dev/null || fail "run $runs: the app exited before showing its window"
        sleep 0.1
    done
    [ -n "$appWindow" ] || fail "run $runs: no window named Velour within 20 s"
    # Let the first paint and the JACK connections settle before acting or logging.
    sleep 0.8
    local geometry
    geometry="$(xdotool getwindowgeometry "$appWindow" | sed -n 's/ *Geometry: //p')"
    log "run $runs: window $appWindow ($geometry) of process $appPid"
}

# Drops an ended process from the list that the cleanup kills.
forget() {
    local kept=() p
    for p in "${appPids[@]}"; do
        [ "$p" = "$1" ] || kept+=("$p")
    done
    appPids=("${kept[@]}")
}

# Leaves a window's size in `winW` and `winH`.
windowSize() {
    read -r winW winH < <(xdotool getwindowgeometry --shell "$1" |
        awk -F= '$1 == "WIDTH" { w = $2 } $1 == "HEIGHT" { h = $2 } END { print w, h }')
}

# Clicks the title bar's close button, which makes the wrapper save the
# plug-in state and quit (a signal would end the app without saving), then
# waits for a clean exit.
quitApp() {
    local window="$1" pid="$2" what="$3" i status
    # The close button sits at the right end of the 26-pixel title bar.
    windowSize "$window"
    xdotool mousemove --window "$window" $((winW - 20)) 13 click 1
    for ((i = 0; i < 100; ++i)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "$what: the app did not quit within 10 s of its close button"
    status=0
    wait "$pid" || status=$?
    forget "$pid"
    ((status == 0)) || fail "$what: the app exited with status $status (128+n is signal n)"
}

waitForWindow() {
    local name="$1" found="" i
    for ((i = 0; i < 50; ++i)); do
        found="$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -n 1 || true)"
        [ -n "$found" ] && break
        sleep 0.1
    done
    echo "$found"
}

# Keys go to the window that holds the X input focus; JUCE moves it to a new
# window or dialog itself, on its message thread, so wait for that.
waitForFocus() {
    local window="$1" what="$2" i
    for ((i = 0; i < 50; ++i)); do
        [ "$(xdotool getwindowfocus -f 2>/dev/null || true)" = "$window" ] && return 0
        sleep 0.1
    done
    fail "$what: the keyboard focus did not reach window $window"
}

# The editor is a 1200 x 840 sheet that fills the window below the wrapper's
# title bar. The window keeps a 4-pixel border on every side, so the sheet's
# top-left corner lies at (4, 30) in the window: 4 of border and 26 of title
# bar above it. At the default window size the sheet is drawn at scale 1, so
# sheet coordinates plus that offset are window coordinates.
sheetLeft=4 sheetTop=30 sheetWidth=1200 sheetHeight=840

# A window of any other size would show the sheet scaled, and every press
# below would land beside its target, so that is checked first.
checkSheetScale() {
    local window="$1" what="$2"
    windowSize "$window"
    ((winW == sheetLeft + sheetWidth + sheetLeft && winH == sheetTop + sheetHeight + sheetLeft)) ||
        fail "$what: the window is ${winW}x$winH, not the $((sheetWidth + 2 * sheetLeft))x$((sheetTop + sheetHeight + sheetLeft)) that holds the sheet at scale 1"
}

# The sheet's sixteen faders, 240 x 32 each, in four columns 286 pixels apart
# and four rows 38 apart from (60, 584). Each one's caption runs along its top
# and its track along y = 24; a press anywhere on the strip takes it.
faderIds=(pos spray scan size density window reverse pscat
          oct cutoff reso aa ar dmix rmix volume)
faderWidth=240

# The window position of the point (dx, dy) of fader `id`, in `faderX`, `faderY`.
faderPoint() {
    local id="$1" dx="$2" dy="$3" i
    for i in "${!faderIds[@]}"; do
        if [ "${faderIds[i]}" = "$id" ]; then
            faderX=$((sheetLeft + 60 + 286 * (i % 4) + dx))
            faderY=$((sheetTop + 584 + 38 * (i / 4) + dy))
            return 0
        fi
    done
    fail "no fader \"$id\" on the sheet"
}

# Presses on the middle of a continuous fader's track and drags `by` pixels
# sideways. The value follows the mouse by a full range per fader width, so a
# drag longer than the width lands exactly on the end it heads for, wherever
# the value started.
dragFader() {
    local window="$1" id="$2" by="$3" step
    faderPoint "$id" $((faderWidth / 2)) 24
    xdotool mousemove --window "$window" "$faderX" "$faderY" mousedown 1
    for step in 1 2 3 4 5; do
        sleep 0.05
        xdotool mousemove --window "$window" $((faderX + by * step / 5)) "$faderY"
    done
    sleep 0.1
    xdotool mouseup 1
    sleep 0.2
}

# Presses the middle of cell `index` of the `count` equal cells of a choice
# fader, which selects that choice at once.
pressChoice() {
    local window="$1" id="$2" index="$3" count="$4"
    faderPoint "$id" $((faderWidth * (2 * index + 1) / (2 * count))) 24
    xdotool mousemove --window "$window" "$faderX" "$faderY" click 1
    sleep 0.2
}

# ---- Reading the screen ----------------------------------------------------
# Screenshots are of the whole screen (the root window); these read them in
# sheet coordinates.

# Leaves the screen position of the sheet's top-left corner in `screenX` and
# `screenY`.
sheetOnScreen() {
    read -r screenX screenY < <(xdotool getwindowgeometry --shell "$1" |
        awk -F= '$1 == "X" { x = $2 } $1 == "Y" { y = $2 } END { print x, y }')
    screenX=$((screenX + sheetLeft))
    screenY=$((screenY + sheetTop))
}

# Cuts the sheet rectangle (x, y, w, h) out of screenshot $1 into $6, passing
# any further arguments to convert as options for the cut-out.
sheetCrop() {
    local shot="$1" x="$2" y="$3" w="$4" h="$5" out="$6"
    shift 6
    convert "$shot" -crop "${w}x$h+$((screenX + x))+$((screenY + y))" +repage "$@" "$out"
}

# The same cut-out in black where anything is drawn on the paper and white
# where the paper is bare. The paper is 94 % grey; 85 % keeps the faintest
# marks, such as the quiet grains' light strokes and a tag's side that falls
# between two pixel columns and greys both at half strength.
inkMask() {
    sheetCrop "$@" -colorspace Gray -threshold 85%
}

# The number of black pixels of a mask.
inkCount() {
    convert "$1" -format '%[fx:round((1 - mean) * w * h)]' info:
}

# The number of pixels that are black in mask $1 and white in mask $2.
newInk() {
    convert "$1" "$2" -fx 'u < 0.5 && v > 0.5' -format '%[fx:round(mean * w * h)]' info:
}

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
    read -r -a edges < <(inkMask "$shot" 87 74 600 1 txt:- |
        awk -F'[,:]' 'NR == 1 { next }
            { x = 87 + $1; dark = ($0 ~ /#000000/) }
            dark && !open { start = x; open = 1 }
            !dark && open { if (++n <= 4) printf "%d %d ", start, x - 1; open = 0 }
            END { print "" }')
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
# Options sits at (8, 6) in the title bar, 60 by 18 pixels.
xdotool mousemove --window "$secondWindow" 38 15 click 1
menu="$(waitForWindow '^menu$')"
[ -n "$menu" ] || fail "run 2: the Options menu did not open"
# Hover its first entry, then step down past the separator to the third.
xdotool mousemove --window "$menu" 40 6
sleep 0.3
xdotool key Down Down Return
dialog="$(waitForWindow '^Load a saved state$')"
[ -n "$dialog" ] || fail "run 2: Options > Load a saved state... opened no dialog"
waitForFocus "$dialog" "run 2, file dialog"
# The file name box runs along the bottom of the dialog, 63 pixels above its
# lower edge. Return after a path selects the file, a second Return opens it.
windowSize "$dialog"
xdotool mousemove --window "$dialog" $((winW / 2)) $((winH - 63)) click 1
sleep 0.2
xdotool key ctrl+a
xdotool type --delay 10 "$stateFile"
xdotool key Return
sleep 0.3
xdotool key Return
for ((i = 0; i < 50; ++i)); do
    [ -z "$(xdotool search --onlyvisible --name '^Load a saved state$' 2>/dev/null || true)" ] && break
    sleep 0.1
done
[ -z "$(xdotool search --onlyvisible --name '^Load a saved state$' 2>/dev/null || true)" ] ||
    fail "run 2: the file dialog did not close after choosing $stateFile"
sleep 0.3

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
