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
