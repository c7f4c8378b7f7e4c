#!/usr/bin/env bash
# End-to-end check that the standalone app loses nothing when it does not end
# through its window: a change made in the window is in the settings file a
# moment later, so SIGKILL loses nothing; SIGTERM and SIGINT write the
# settings and exit with status 0; after "Reset to default state" the fresh
# processor's changes are written too; and a settings file cut short or full
# of rubbish starts the app with the defaults, a line on stderr and a copy of
# the unreadable file, never a crash.
#
# Runs under the same private display, JACK server and fresh HOME as
# persistence_test.sh (session.sh beside this script).
#
# Usage: abrupt_exit_test.sh path/to/Velour

set -euo pipefail
export LC_ALL=C

app="${1:?usage: abrupt_exit_test.sh path/to/Velour}"
logTag=abrupt-exit
source "$(dirname "${BASH_SOURCE[0]}")/session.sh"
openSession

nowMs() { echo $(($(date +%s%N) / 1000000)); }

# True when the saved state holds `id` at `value`, within the relative 1e-6
# that checkAllParams allows.
savedIs() {
    awk -v a="${saved[$1]:-missing}" -v b="$2" 'BEGIN {
        d = a - b; if (d < 0) d = -d
        m = b < 0 ? -b : b; if (m < 1) m = 1
        exit !(a ~ /^-?[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?$/ && d <= 1e-6 * m) }'
}

# Waits, right after a dragFader, until the settings file holds `id` at
# `value`, and logs when the file was written, counted from the release of the
# mouse button (dragFader returns 0.2 s after it), or from now when `event`
# names something else. The bound is far above the app's own delay of about
# half a second: it only tells "written while running" from "never written".
waitForWrite() {
    local id="$1" value="$2" what="$3" event="${4:-}" since i writtenAt
    since=$(($(nowMs) - 200))
    [ -z "$event" ] || since=$(nowMs)
    for ((i = 0; i < 150; ++i)); do
        if [ -f "$settings" ] && [ -n "$(settingsValue filterState)" ]; then
            readSavedState "$what"
            if savedIs "$id" "$value"; then
                writtenAt="$(stat -c %.3Y "$settings")"
                log "   the settings file got $id $value $((${writtenAt/./} - since)) ms after ${event:-the mouse button was let go}"
                return 0
            fi
        fi
        sleep 0.1
    done
    fail "$what: the settings file did not get $id $value within 15 s of the change (it holds ${saved[$id]:-nothing})"
}

# Sends `signal` to the app and waits up to 10 s for it to end; leaves its
# exit status in `exitStatus`.
signalApp() {
    local signal="$1" pid="$2" what="$3" since i
    since=$(nowMs)
    kill "-$signal" "$pid"
    # The shell's own note that its child was killed goes to stderr too.
    {
        for ((i = 0; i < 100; ++i)); do
            kill -0 "$pid" || break
            sleep 0.1
        done
    } 2>/dev/null
    kill -0 "$pid" 2>/dev/null && fail "$what: the app still runs 10 s after SIG$signal"
    exitStatus=0
    wait "$pid" 2>/dev/null || exitStatus=$?
    forget "$pid"
    log "   SIG$signal: the app ended after $(($(nowMs) - since)) ms with status $exitStatus"
}

# Nothing but the settings file may be left in its folder: no temporary file
# of a write that a kill cut short.
checkOnlySettingsFile() {
    local what="$1" others
    others="$(find "$home/.config" -mindepth 1 ! -name Velour.settings -printf '%f ')"
    [ -z "$others" ] || fail "$what: $home/.config holds more than the settings file: $others"
}

# Leaves a window's position on the screen in `winX` and `winY`.
windowPosition() {
    read -r winX winY < <(xdotool getwindowgeometry --shell "$1" |
        awk -F= '$1 == "X" { x = $2 } $1 == "Y" { y = $2 } END { print x, y }')
}

# ---- 1. A change in the window survives SIGKILL --------------------------------
log "1. move the window and a control, wait for the write, SIGKILL, start again"
startApp
checkSheetScale "$appWindow" "run 1"
# Where the window is put, it fits on the 1280 x 1024 screen, so the next
# start can open it at the same place.
xdotool windowmove "$appWindow" 40 60
# Position: drag 400 pixels right, far past the right end, to 100 %.
dragFader "$appWindow" pos 400
expected=([pos]=1)
waitForWrite pos 1 "run 1"
signalApp KILL "$appPid" "run 1"
((exitStatus == 128 + 9)) || fail "run 1: status $exitStatus after SIGKILL, not 137"
readSavedState "after SIGKILL"
checkAllParams "after SIGKILL"
checkOnlySettingsFile "after SIGKILL"
[ "$(settingsValue windowX),$(settingsValue windowY)" = "40,60" ] ||
    fail "after SIGKILL: the window's position in the file is ($(settingsValue windowX), $(settingsValue windowY)), not (40, 60)"
log "   after SIGKILL the file holds the window at (40, 60), pos 1 and every other value at its default"

# ---- 2. SIGTERM and SIGINT write the settings and end cleanly -----------------
# Each run starts from what the one before left, moves one more control and is
# signalled at once, before the app's own delayed write is due; its saved state
# must hold every change so far, which also shows that each start restored the
# state the run before it wrote.
signalCases=(
    # signal  what to do                       id      value
    "TERM     pressChoice:window:1:3           window  1"
    "INT      dragFader:rmix:400               rmix    1"
    "TERM     dragThenOpenDialog:dmix:400      dmix    1"
)

# A drag, then "Load a saved state..." left open: the signal must close the
# dialog and still quit.
dragThenOpenDialog() {
    dragFader "$@"
    chooseOption "$1" 3 "dialog run"
    [ -n "$(waitForWindow '^Load a saved state$')" ] || fail "dialog run: Options > Load a saved state... opened no dialog"
}
for row in "${signalCases[@]}"; do
    read -r signal move id value <<<"$row"
    log "2. restart, move $id, SIG$signal at once"
    startApp
    checkSheetScale "$appWindow" "SIG$signal run ($id)"
    windowPosition "$appWindow"
    [ "$winX,$winY" = "40,60" ] || fail "SIG$signal run ($id): the window opened at ($winX, $winY), not where run 1 left it"
    IFS=: read -r -a step <<<"$move"
    "${step[0]}" "$appWindow" "${step[@]:1}"
    signalApp "$signal" "$appPid" "SIG$signal run ($id)"
    ((exitStatus == 0)) || fail "SIG$signal run ($id): the app exited with status $exitStatus, not 0 (128+n is signal n)"
    expected[$id]=$value
    readSavedState "after SIG$signal"
    checkAllParams "after SIG$signal"
    checkOnlySettingsFile "after SIG$signal"
    log "   after SIG$signal the file holds $id $value and the values of the runs before"
done

# ---- 3. After "Reset to default state" changes are still written -------------
# The reset replaces the processor with a fresh one; the app must follow it.
log "3. restart, a slow drag, reset to the default state, move a control, SIGKILL"
startApp
# Figures only: while changes go on the app writes at least every 2 s; how
# often it did over a 5 s drag of Density, 4 pixels every 0.2 s, is printed.
faderPoint density $((faderWidth / 2)) 24
xdotool mousemove --window "$appWindow" "$faderX" "$faderY" mousedown 1
lastWrite="$(stat -c %.3Y "$settings")"
dragStart=$(nowMs)
writes=()
for ((step = 1; step <= 25; ++step)); do
    xdotool mousemove --window "$appWindow" $((faderX - 4 * step)) "$faderY"
    sleep 0.2
    writtenAt="$(stat -c %.3Y "$settings")"
    if [ "$writtenAt" != "$lastWrite" ]; then
        writes+=("$((${writtenAt/./} - dragStart)) ms")
        lastWrite="$writtenAt"
    fi
done
xdotool mouseup 1
log "   during a $(($(nowMs) - dragStart)) ms drag the file was written ${#writes[@]} times, at ${writes[*]:-never} from its start"
chooseOption "$appWindow" 4 "reset run"
# The reset's own write (Density back at its default) shows that the menu's
# choice has been carried out and the fresh editor is in the window; on a
# busy machine a drag sent earlier reached the old processor, and the reset
# then undid it.
waitForWrite density 20 "reset run" "the reset was chosen"
checkSheetScale "$appWindow" "reset run"
# Scan: drag 400 pixels left, far past the left end, to -100 %.
dragFader "$appWindow" scan -400
expected=([scan]=-1)
waitForWrite scan -1 "reset run"
signalApp KILL "$appPid" "reset run"
readSavedState "after reset and SIGKILL"
[ "$(stateProgram)" = "0" ] || fail "after reset and SIGKILL: saved program is $(stateProgram), expected 0"
checkAllParams "after reset and SIGKILL"
log "   after the reset and SIGKILL the file holds program 0, scan -1 and every other value at its default"

# ---- 4. An unreadable settings file gives the defaults ----------------------
# Cut short in the middle of the saved state, and rubbish of a fixed seed.
good="$work/good.settings"
cp "$settings" "$good"
bad="$work/bad.settings"
unreadableCases=(truncated rubbish)
for kind in "${unreadableCases[@]}"; do
    log "4. start with a $kind settings file"
    case "$kind" in
        truncated) head -c $(($(stat -c %s "$good") / 2)) "$good" >"$bad" ;;
        rubbish) awk 'BEGIN { srand(7); for (i = 0; i < 4096; ++i) printf "%c", int(rand() * 256) }' >"$bad" ;;
    esac
    cp "$bad" "$settings"
    startApp
    grep -qF "Velour: the settings file $settings cannot be read; starting with the default settings" "$work/app$runs.log" ||
        fail "$kind: the app said nothing on stderr about the unreadable settings file"
    cmp -s "$bad" "$settings.unreadable" || fail "$kind: no copy of the unreadable file at $settings.unreadable"
    signalApp TERM "$appPid" "$kind"
    ((exitStatus == 0)) || fail "$kind: the app exited with status $exitStatus, not 0"
    readSavedState "after the $kind file"
    [ "$(stateProgram)" = "0" ] || fail "after the $kind file: saved program is $(stateProgram), expected 0"
    expected=()
    checkAllParams "after the $kind file"
    rm "$settings.unreadable"
    log "   said so on stderr, kept the file as Velour.settings.unreadable, saved program 0 and the table defaults"
done

log "PASS: $runs starts in $((SECONDS - started)) s"
