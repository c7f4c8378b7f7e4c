#!/usr/bin/env bash
# Velour's editor in jalv's GTK and Qt front ends, on a private Xvfb display
# and JACK dummy server: jalv loads a factory preset (a state restore on the
# host's thread), shows the sheet, and quits promptly on SIGTERM. The plug-in
# tells jalv the values the preset set (the GTK front end prints them with
# -d), and the GTK front end's window shrinks again after it was enlarged.
# How often jalv's threads woke in three seconds with the editor open is
# printed, not checked.
#
# Usage: jalv_editor_test.sh path/to/Velour.lv2 PLUGIN_URI

set -euo pipefail
export LC_ALL=C

bundle="${1:?usage: jalv_editor_test.sh path/to/Velour.lv2 PLUGIN_URI}"
uri="${2:?usage: jalv_editor_test.sh path/to/Velour.lv2 PLUGIN_URI}"
started=$SECONDS
log() { printf "[jalv-editor] %3ds  %s\n" $((SECONDS - started)) "$*"; }

work=""
xvfbPid=""
jackPid=""
jalvPid=""
failed=0

fail() {
    failed=1
    echo "[jalv-editor] FAIL: $*" >&2
    exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/../lib/processes.sh"

cleanup() {
    local status=$?
    stopProcess "$jalvPid"
    stopProcess "$jackPid"
    stopProcess "$xvfbPid"
    if [ -n "$work" ] && [ -d "$work" ]; then
        if [ "$failed" -ne 0 ] || [ "$status" -ne 0 ]; then
            showLogs "$work" 30
        fi
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for tool in Xvfb jackd jack_wait jalv.gtk3 jalv.qt5 xdotool xwininfo xprop import convert; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done
[ -f "$bundle/manifest.ttl" ] || fail "no bundle at $bundle"

work="$(mktemp -d "${TMPDIR:-/tmp}/velour-jalv-editor.XXXXXXXX")"
mkdir -p "$work/lv2" "$work/home"
ln -s "$(cd "$bundle" && pwd)" "$work/lv2/Velour.lv2"

# -displayfd: Xvfb picks a free display and says which once it accepts clients.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfbPid=$!
exec 3>&-
waitFor 10 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"

startJackDummy "velour-editor-$$" 256 "$work/jackd.log" || fail "the JACK dummy server did not come up"

# Factory program 6 as jalv's preset; its source is DRONE (index 6).
preset="$uri:preset7"
expectedSource="6.0"

switchesOf() {
    local pid="$1" total=0 n f
    for f in /proc/"$pid"/task/*/status; do
        n="$(awk '/^(non)?voluntary_ctxt_switches:/ { s += $2 } END { print s + 0 }' "$f" 2>/dev/null || echo 0)"
        total=$((total + n))
    done
    echo "$total"
}

for frontEnd in jalv.gtk3 jalv.qt5; do
    env HOME="$work/home" LV2_PATH="$work/lv2:/usr/lib/lv2" \
        "$frontEnd" -d -p "$preset" "$uri" >"$work/$frontEnd.log" 2>&1 &
    jalvPid=$!
    windowUp() { xdotool search --onlyvisible --name '^Velour' >/dev/null 2>&1; }
    waitFor 30 windowUp || { kill -0 "$jalvPid" 2>/dev/null || fail "$frontEnd exited before showing a window"
                             fail "$frontEnd showed no Velour window within 30 s"; }
    # The sheet paints within a tick or two of the window appearing; a busy
    # machine may take longer.
    shot="$work/$frontEnd.png"
    paperShown() {
        import -window root "$shot" 2>/dev/null || return 1
        # The sheet's paper colour well inside the editor, below jalv's menu bar.
        paper="$(convert "$shot" -format '%[hex:p{600,400}]' info: | cut -c1-6)"
        [ "$paper" = "F3F1EA" ]
    }
    # (each try takes a screenshot: some 60 tries, about 20 s)
    waitFor 6 paperShown || fail "$frontEnd: the editor is not showing (pixel 600,400 is #$paper, not the paper #F3F1EA)"
    kill -0 "$jalvPid" 2>/dev/null || fail "$frontEnd exited while showing the editor"

    # Only the GTK front end prints what -d asks for.
    if [ "$frontEnd" = jalv.gtk3 ]; then
        sourceTold() {
            grep -A3 "patch:property <$uri:src>" "$work/$frontEnd.log" | grep -q "patch:value \"$expectedSource\""
        }
        waitFor 10 sourceTold || fail "$frontEnd: the plug-in did not tell jalv the preset's source (src = $expectedSource)"
    fi

    # A window made larger can be made smaller again, down to half size: the
    # GTK front end takes its smallest size from the size hints of the
    # editor's own window (one level below jalv's), which must still carry the
    # editor's limits once the editor has painted.
    if [ "$frontEnd" = jalv.gtk3 ]; then
        window="$(xdotool search --onlyvisible --name '^Velour' | head -1)"
        editorWindow="$(xwininfo -id "$window" -tree -int | awk '/^ +[0-9]+ .*: \(\) +1200x840/ { print $1 }' | tail -1)"
        [ -n "$editorWindow" ] || fail "$frontEnd: no 1200x840 window of the editor's below jalv's"
        hints="$(xprop -id "$editorWindow" WM_NORMAL_HINTS)"
        grep -q "minimum size: 600 by 420" <<<"$hints" && grep -q "maximum size: 2400 by 1680" <<<"$hints" ||
            fail "$frontEnd: the editor's window does not carry its size limits: $hints"
        widthOf() { xdotool getwindowgeometry "$window" | sed -n 's/ *Geometry: \([0-9]*\)x.*/\1/p'; }
        xdotool windowsize "$window" 1500 1060
        grown() { [ "$(widthOf)" -ge 1400 ]; }
        waitFor 10 grown || fail "$frontEnd: the window asked to grow to 1500 px wide is $(widthOf) px wide"
        xdotool windowsize "$window" 700 520
        shrunk() { [ "$(widthOf)" -le 760 ]; }
        waitFor 10 shrunk || fail "$frontEnd: the window asked to shrink to 700 px wide stayed $(widthOf) px wide"
    fi

    before="$(switchesOf "$jalvPid")"
    sleep 3
    after="$(switchesOf "$jalvPid")"
    log "$frontEnd: the editor shows the preset; jalv's threads woke $((after - before)) times in 3 s with it open"

    closing=$SECONDS
    kill -TERM "$jalvPid"
    gone() { ! kill -0 "$jalvPid" 2>/dev/null; }
    waitFor 10 gone || fail "$frontEnd still running 10 s after SIGTERM"
    wait "$jalvPid" 2>/dev/null || true
    jalvPid=""
    log "$frontEnd: closed $((SECONDS - closing)) s after SIGTERM"
done
log "PASS in $((SECONDS - started)) s"
