#!/usr/bin/env bash
# Measures how much processor time the standalone app takes while it shows its
# sheet, under a private Xvfb display and a private JACK server with the dummy
# backend (48000 Hz, 512 frames, no real-time scheduling), in three states:
#   idle       nothing played, the editor repainting;
#   one key    one key of the sheet's keyboard held with the mouse;
#   eight keys the mouse held down and moved over the eight white keys from
#              middle C up, 0.12 s on each, then back to middle C and round
#              again. The mouse holds one key at a time, but every key it
#              leaves keeps its voice sounding through the release (1.5 s at
#              program 0), and each key is met again about a second later, so
#              all eight voices render throughout.
# The figures come from utime + stime in /proc/PID/stat (and per thread from
# /proc/PID/task/*/stat) over the measuring time, as percent of one core; the
# Xvfb and jackd processes are shown beside the app, since drawing the sheet
# on the screen costs Xvfb time too.
#
# Not a test: nothing here can fail on a figure. It prints numbers to compare
# before and after a change on the same machine.
#
# Usage: cpu_figures.sh path/to/Velour [seconds per state, 10 by default]

set -euo pipefail
export LC_ALL=C

app="${1:?usage: cpu_figures.sh path/to/Velour [seconds]}"
seconds="${2:-10}"
[ -x "$app" ] || { echo "no app at $app" >&2; exit 1; }
for tool in Xvfb xdotool jackd jack_wait; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/velour-cpu.XXXXXXXX")"
xvfbPid="" jackPid="" appPid="" slidePid=""

source "$(dirname "${BASH_SOURCE[0]}")/../lib/processes.sh"

cleanup() {
    xdotool mouseup 1 2>/dev/null || true
    for pid in "$slidePid" "$appPid" "$jackPid" "$xvfbPid"; do
        stopProcess "$pid"
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfbPid=$!
exec 3>&-
for ((i = 0; i < 100; ++i)); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb gave no display number" >&2; exit 1; }
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY

jackServer="velour-cpu-$$"
export JACK_NO_AUDIO_RESERVATION=1
jackd --no-realtime -n "$jackServer" -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
jackPid=$!
jack_wait -s "$jackServer" -w -t 5 >/dev/null 2>&1 || { echo "jackd did not come up" >&2; exit 1; }
export JACK_DEFAULT_SERVER="$jackServer"

# A fresh HOME: no settings file, so the app starts at program 0 with the
# table defaults. An empty PATH, as in persistence_test.sh.
mkdir -p "$work/home" "$work/no-tools"
env HOME="$work/home" PATH="$work/no-tools" "$app" >"$work/app.log" 2>&1 &
appPid=$!
window=""
for ((i = 0; i < 200; ++i)); do
    window="$(xdotool search --all --onlyvisible --pid "$appPid" --name '^Velour$' 2>/dev/null | head -n 1 || true)"
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "the app showed no window" >&2; exit 1; }
# The sheet's top-left corner is at (4, 30) in the window, drawn at scale 1.
sheetLeft=4 sheetTop=30
sleep 3

ticks="$(getconf CLK_TCK)"

# utime + stime of a process or thread, in clock ticks. The name in the second
# field may hold spaces, so the fields are counted after its closing bracket.
cpuTicks() {
    local stat
    stat="$(cat "$1" 2>/dev/null)" || { echo 0; return; }
    stat="${stat##*) }"
    awk '{ print $12 + $13 }' <<<"$stat"
}

# Per-thread ticks of the app as "tid label ticks" lines. The threads all
# carry the app's name, so they are told apart by id; the first is the
# message thread, which paints the sheet.
threadTicks() {
    local t tid label
    for t in /proc/"$appPid"/task/*; do
        tid="${t##*/}"
        label="thread-$tid"
        [ "$tid" = "$appPid" ] && label="message-thread"
        echo "$tid $label $(cpuTicks "$t/stat")"
    done
}

measure() {
    local what="$1" a0 x0 j0 a1 x1 j1 t0 t1
    threadTicks >"$work/threads0"
    a0="$(cpuTicks /proc/$appPid/stat)" x0="$(cpuTicks /proc/$xvfbPid/stat)" j0="$(cpuTicks /proc/$jackPid/stat)"
    t0="$(date +%s.%N)"
    sleep "$seconds"
    a1="$(cpuTicks /proc/$appPid/stat)" x1="$(cpuTicks /proc/$xvfbPid/stat)" j1="$(cpuTicks /proc/$jackPid/stat)"
    t1="$(date +%s.%N)"
    threadTicks >"$work/threads1"
    awk -v what="$what" -v hz="$ticks" -v a=$((a1 - a0)) -v x=$((x1 - x0)) -v j=$((j1 - j0)) \
        -v t0="$t0" -v t1="$t1" 'BEGIN {
            s = t1 - t0
            printf "%-10s over %.2f s: app %5.1f %%   Xvfb %5.1f %%   jackd %5.1f %%  (of one core)\n",
                what, s, 100 * a / hz / s, 100 * x / hz / s, 100 * j / hz / s }'
    # The app's busiest threads over the same time.
    awk -v hz="$ticks" -v s="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" '
        NR == FNR { before[$1] = $3; next }
        { d = $3 - before[$1]; if (d > 0) printf "    %-18s %5.1f %%\n", $2, 100 * d / hz / s }' \
        "$work/threads0" "$work/threads1" | sort -k2 -nr | head -n 5
}

echo "load before: $(uptime)"
echo "app $appPid, Xvfb $xvfbPid, jackd $jackPid; $(nproc) cores; $seconds s per state"

measure "idle"

# Middle C, below the black keys.
xdotool mousemove --window "$window" $((sheetLeft + 495)) $((sheetTop + 805)) mousedown 1
sleep 1
measure "one key"
xdotool mouseup 1
# Let the release end.
sleep 3

xdotool mousemove --window "$window" $((sheetLeft + 495)) $((sheetTop + 805)) mousedown 1
(
    while :; do
        for k in 0 1 2 3 4 5 6 7; do
            xdotool mousemove --window "$window" $((sheetLeft + 495 + 30 * k)) $((sheetTop + 805))
            sleep 0.12
        done
    done
) &
slidePid=$!
sleep 2
measure "eight keys"
stopProcess "$slidePid"
slidePid=""
xdotool mouseup 1

echo "load after:  $(uptime)"
echo "JACK xruns over the whole run: $(grep -c 'XRun' "$work/jackd.log" || true)"
