#!/usr/bin/env bash
# Runs the tests of the clang sanitizer builds (make test-asan, make test-tsan):
#   asan  velour_tests from build-san under AddressSanitizer, UBSan and
#         LeakSanitizer, in two shards side by side; the tests that need a
#         display (SheetOnDesktopTest) once more under a private Xvfb;
#   tsan  the concurrency test from build-tsan under ThreadSanitizer.
# Any sanitizer report ends its run with a non-zero status, and so this script.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
sanDir="${SAN_DIR:-build-san}"
tsanDir="${TSAN_DIR:-build-tsan}"

# A display number nobody uses, as in the plain suite: nothing may reach for a
# neighbour's X server.
export DISPLAY=:65535
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Readable stacks in every report.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
export TSAN_SYMBOLIZER_PATH="$ASAN_SYMBOLIZER_PATH"

case "${1:-}" in
asan)
    tests="$sanDir/bin/velour_tests"
    logs="$sanDir/sanitizer-logs"
    mkdir -p "$logs"
    start=$SECONDS
    pids=()
    for shard in 0 1; do
        GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$shard \
            "$tests" --gtest_filter=-SheetOnDesktopTest.* >"$logs/shard$shard.log" 2>&1 &
        pids+=($!)
    done
    failed=0
    for shard in 0 1; do
        if ! wait "${pids[$shard]}"; then
            failed=1
            echo "sanitizers: velour_tests shard $shard failed; its log ($logs/shard$shard.log) ends:" >&2
            tail -60 "$logs/shard$shard.log" >&2
        fi
        grep -E '^\[  (PASSED|FAILED)  \]' "$logs/shard$shard.log" | sed "s/^/asan shard $shard: /" || true
    done
    # xvfb-run sets DISPLAY to its own server; a skip would mean it did not.
    if ! xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" \
            "$tests" --gtest_filter=SheetOnDesktopTest.* >"$logs/desktop.log" 2>&1 ||
            grep -q '^\[  SKIPPED \]' "$logs/desktop.log"; then
        failed=1
        echo "sanitizers: SheetOnDesktopTest failed; its log ($logs/desktop.log) ends:" >&2
        tail -60 "$logs/desktop.log" >&2
    fi
    grep -E '^\[  (PASSED|FAILED)  \]' "$logs/desktop.log" | sed 's/^/asan desktop: /' || true
    echo "sanitizers: velour_tests under ASan+UBSan took $((SECONDS - start)) s"
    exit "$failed"
    ;;
tsan)
    "$tsanDir/bin/velour-concurrency-test"
    ;;
*)
    echo "usage: $0 asan|tsan" >&2
    exit 2
    ;;
esac
