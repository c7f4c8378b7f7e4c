#!/usr/bin/env bash
# Runs both libFuzzer targets of build-san (make sanitize-build builds them)
# for SECONDS each, default 600.
#   scripts/fuzz.sh [SECONDS] [state|events ...]
# Each starts from its committed seeds (tests/fuzz/corpus/TARGET) plus what
# earlier runs on this machine found (build-san/fuzz/TARGET/corpus, never
# committed by itself), with a random seed, so every long run explores
# further. An input that breaks an invariant or trips a sanitizer is written
# to build-san/fuzz/TARGET/ and fails the run: copy it into
# tests/fuzz/corpus/TARGET/ once fixed, so the plain suite replays it.
#
# FUZZ_RUNS=N FUZZ_SEED=S makes a run repeatable, as `make test` uses it: N
# inputs from seed S, starting from the committed seeds alone (an empty corpus
# folder of its own), so every machine tries much the same inputs and a test
# run does not fail on something only a lucky draw found. (Not exactly the
# same: what the framework does in the background counts as coverage too.)
# SECONDS then only caps a slow machine.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
sanDir="${SAN_DIR:-build-san}"
seconds="${1:-600}"
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(state events)

export DISPLAY=:65535
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer

failed=0
for target in "${targets[@]}"; do
    fuzzer="$sanDir/bin/velour-fuzz-$target"
    work="$sanDir/fuzz/$target"
    corpus="$work/corpus"
    options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
             -artifact_prefix="$work/")
    if [ -n "${FUZZ_RUNS:-}" ]; then
        corpus="$work/repeatable-corpus"
        rm -rf "$corpus"
        options+=(-runs="$FUZZ_RUNS" -seed="${FUZZ_SEED:-1}")
    elif [ -n "${FUZZ_SEED:-}" ]; then
        options+=(-seed="$FUZZ_SEED")
    fi
    mkdir -p "$corpus"
    case "$target" in
    state) options+=(-dict=tests/fuzz/state.dict -max_len=16384) ;;
    events) options+=(-max_len=4096) ;;
    esac
    if [ -n "${FUZZ_RUNS:-}" ]; then
        echo "fuzz: $target, $FUZZ_RUNS inputs from seed ${FUZZ_SEED:-1} (at most $seconds s)"
    else
        echo "fuzz: $target for $seconds s"
    fi
    status=0
    "$fuzzer" "${options[@]}" "$corpus" "tests/fuzz/corpus/$target" >"$work/last-run.log" 2>&1 || status=$?
    # libFuzzer's closing figures: executions, coverage (cov: edges, ft:
    # features) and corpus size.
    grep -E '^#[0-9]+.*(DONE|cov:)' "$work/last-run.log" | tail -1 | sed "s/^/fuzz: $target: /" || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/last-run.log" |
        sed "s/^/fuzz: $target: /" || true
    if [ "$status" -ne 0 ]; then
        failed=1
        echo "fuzz: $target FAILED (status $status); the log ($work/last-run.log) ends:" >&2
        tail -80 "$work/last-run.log" >&2
        ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null >&2 || true
    fi
done
exit "$failed"
