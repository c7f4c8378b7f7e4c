# Shared by the test scripts that start servers and apps (source it).

# Ends one process started by the caller: SIGTERM, up to 3 s to finish (jackd
# removes its semaphores and sockets on the way out), then SIGKILL; reaps it.
# An empty pid or a process already gone is fine.
stopProcess() {
    local pid="$1" i
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    for ((i = 0; i < 30; ++i)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Polls a command every 0.1 s for at most $1 seconds; true once it succeeds.
waitFor() {
    local seconds="$1" i
    shift
    for ((i = 0; i < seconds * 10; ++i)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# Starts a private JACK server named $1 with the dummy backend at 48 kHz and
# $2 frames a period, logging to $3, without real-time scheduling (containers
# and CI runners often refuse it). Sets jackPid and JACK_DEFAULT_SERVER; false
# when the server does not come up within 20 s.
startJackDummy() {
    local server="$1" period="$2" logFile="$3"
    export JACK_NO_AUDIO_RESERVATION=1
    jackd --no-realtime -n "$server" -d dummy -r 48000 -p "$period" >"$logFile" 2>&1 &
    jackPid=$!
    # Asked once every 0.1 s, for up to 20 s while the server lives: jack_wait's
    # own waiting has been seen to give up within a second on a busy machine.
    local tries=0
    until [ "$(jack_wait -s "$server" -c 2>/dev/null)" = "running" ]; do
        kill -0 "$jackPid" 2>/dev/null || return 1
        tries=$((tries + 1))
        [ "$tries" -lt 200 ] || return 1
        sleep 0.1
    done
    export JACK_DEFAULT_SERVER="$server"
}

# The last lines of every non-empty log in folder $1, on stderr.
showLogs() {
    local f
    for f in "$1"/*.log; do
        [ -s "$f" ] || continue
        echo "---- $(basename "$f") ----" >&2
        tail -n "${2:-40}" "$f" >&2
    done
}
