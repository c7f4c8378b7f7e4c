# The shared half of the standalone app's end-to-end tests (source it): a
# private Xvfb display with a fresh HOME, so the settings file the app reads
# and writes (~/.config/Velour.settings) is its own; where jackd is installed,
# a private JACK server with the dummy backend, which gives the app a real
# audio device; a reader for the settings file and the plug-in state in it;
# and the steps a player takes in the window, done with xdotool.
#
# Before sourcing, set `app` (the path of the built app) and `logTag` (the
# prefix of every line the test prints); then call openSession with the tools
# the test needs beyond Xvfb and xdotool.

started=$SECONDS

log() { printf "[%s] %3ds  %s\n" "$logTag" $((SECONDS - started)) "$*"; }

work=""
xvfbPid=""
jackPid=""
appPids=()
failed=0

fail() {
    failed=1
    echo "[$logTag] FAIL: $*" >&2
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

# Makes the work folder and the fresh HOME, checks the tools, and starts the
# display and, where it can, the JACK server.
openSession() {
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    [ -x "$app" ] || fail "no app at $app (build the Velour_Standalone target first)"
    local tool
    for tool in Xvfb xdotool "$@"; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
    done
    work="$(mktemp -d "${TMPDIR:-/tmp}/velour-standalone.XXXXXXXX")"
    home="$work/home"
    settings="$home/.config/Velour.settings"
    mkdir -p "$home"
    # JUCE uses zenity or kdialog for file dialogs when `which` finds them; an
    # empty PATH gives it the built-in dialog on every machine, which the
    # tests know how to drive. The app needs no other program from PATH.
    noTools="$work/no-tools"
    mkdir -p "$noTools"
    startDisplayAndAudio
}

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
# (magic "VC2!", the length field, the zero byte after the text) and leaves its
# XML text in `stateXml`; a player's own sound after the zero byte goes into
# `soundFlags`, `soundSamples` and `soundName` (see readSoundChunk).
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
    ((length <= size - 9)) || fail "$what: length field $length, but the block holds only $((size - 9)) bytes of text"
    ((bytes[8 + length] == 0)) || fail "$what: the state's text is not followed by a zero byte"
    readSoundChunk "$what" $((9 + length)) "$size"
    local escaped
    escaped="$(printf '\\x%02x' "${bytes[@]:8:length}")"
    printf -v stateXml '%b' "$escaped"
    [[ "$stateXml" != *$'\n'* ]] || fail "$what: the state's XML is not on one line"
    [[ "$stateXml" == '<?xml version="1.0" encoding="UTF-8"?> <Velour '* ]] ||
        fail "$what: the state's XML does not open with the declaration and <Velour: ${stateXml:0:80}"
    parseParams
}

# The little-endian 32-bit word at byte $1 of `bytes`.
wordAt() {
    echo $((bytes[$1] | bytes[$1 + 1] << 8 | bytes[$1 + 2] << 16 | bytes[$1 + 3] << 24))
}

# A player's own sound follows the state's zero byte as a chunk: "VSnd", the
# size of the rest, then 32-bit flags (1: it plays instead of the built-in
# source), the sample count, the file name's length and the name, the path's
# length and the path, and the samples as FLAC. Leaves the flags, the count
# and the name in `soundFlags`, `soundSamples` and `soundName`, all empty when
# the block ends at the zero byte, as it does without a sound.
readSoundChunk() {
    local what="$1" at="$2" size="$3" chunkSize nameLength
    soundFlags="" soundSamples="" soundName=""
    ((at == size)) && return 0
    ((size - at >= 24)) || fail "$what: $((size - at)) bytes after the state's text, too few for a sound chunk"
    [ "$(printf '%02x' "${bytes[@]:at:4}")" = "56536e64" ] ||
        fail "$what: the bytes after the state's text are not a sound chunk (VSnd)"
    chunkSize=$(wordAt $((at + 4)))
    ((at + 8 + chunkSize == size)) ||
        fail "$what: the sound chunk claims $chunkSize bytes, but $((size - at - 8)) follow its header"
    soundFlags=$(wordAt $((at + 8)))
    soundSamples=$(wordAt $((at + 12)))
    nameLength=$(wordAt $((at + 16)))
    ((nameLength < chunkSize - 16)) || fail "$what: the sound chunk's name claims $nameLength bytes"
    printf -v soundName '%b' "$(printf '\\x%02x' "${bytes[@]:at + 20:nameLength}")"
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
startDisplayAndAudio() {
    local i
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
}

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
# plug-in state and quit, then waits for a clean exit.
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

# Chooses entry `number` of the title bar's Options menu: 1 "Audio/MIDI
# Settings...", 2 "Save current state...", 3 "Load a saved state...", 4 "Reset
# to default state". Options sits at (8, 6) in the title bar, 60 by 18 pixels;
# hovering the menu's first entry and stepping down with the keys skips the
# separators.
chooseOption() {
    local window="$1" number="$2" what="$3" menu i
    xdotool mousemove --window "$window" 38 15 click 1
    menu="$(waitForWindow '^menu$')"
    [ -n "$menu" ] || fail "$what: the Options menu did not open"
    xdotool mousemove --window "$menu" 40 6
    sleep 0.3
    for ((i = 1; i < number; ++i)); do
        xdotool key Down
    done
    xdotool key Return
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

# In the framework's own file dialog (the one an empty PATH gives, see
# openSession) titled $1, opens the file at path $2: the file name box runs
# along the bottom of the dialog, 63 pixels above its lower edge; Return after
# a path selects the file, a second Return opens it.
openInDialog() {
    local title="$1" path="$2" what="$3" dialog i
    dialog="$(waitForWindow "^$title\$")"
    [ -n "$dialog" ] || fail "$what: no dialog titled \"$title\" opened"
    waitForFocus "$dialog" "$what, file dialog"
    windowSize "$dialog"
    xdotool mousemove --window "$dialog" $((winW / 2)) $((winH - 63)) click 1
    sleep 0.2
    xdotool key ctrl+a
    xdotool type --delay 10 "$path"
    xdotool key Return
    sleep 0.3
    xdotool key Return
    for ((i = 0; i < 50; ++i)); do
        [ -z "$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null || true)" ] && break
        sleep 0.1
    done
    [ -z "$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null || true)" ] ||
        fail "$what: the file dialog did not close after choosing $path"
    sleep 0.3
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

# The ink runs along the sheet row from (x, y), `w` pixels long, of screenshot
# $1: the first and last x of each, in sheet coordinates, on one line.
inkRuns() {
    local shot="$1" x="$2" y="$3" w="$4"
    inkMask "$shot" "$x" "$y" "$w" 1 txt:- |
        awk -F'[,:]' -v left="$x" 'NR == 1 { next }
            { x = left + $1; dark = ($0 ~ /#000000/) }
            dark && !open { start = x; open = 1 }
            !dark && open { printf "%d %d ", start, x - 1; open = 0 }
            END { if (open) printf "%d %d ", start, x; print "" }'
}
