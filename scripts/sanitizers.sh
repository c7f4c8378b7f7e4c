#!/usr/bin/env bash
# Runs the tests of the clang sanitizer builds (make test-asan, make test-tsan):
#   asan  velour_core_tests and velour_tests from build-san under
#         AddressSanitizer, UBSan and LeakSanitizer (the core's tests beside
#         the first of two shards of the plug-in's), then the tests that need a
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
    failed=0
    # Two at a time: the core's tests, then each half of the plug-in's.
    runLogged() {  # NAME COMMAND...: its log in $logs/NAME.log, its status returned
        local name=$1 status=0
        shift
        "$@" >"$logs/$name.log" 2>&1 || status=$?
        if [ "$status" -ne 0 ]; then
            echo "sanitizers: $name failed; its log ($logs/$name.log) ends:" >&2
            tail -60 "$logs/$name.log" >&2
        fi
        grep -E '^\[  (PASSED|FAILED)  \]' "$logs/$name.log" | sed "s/^/asan $name: /" || true
        return "$status"
    }
    runLogged core "$sanDir/bin/velour_core_tests" &
    coreRun=$!
    GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=0 runLogged shard0 "$tests" --gtest_filter=-SheetOnDesktopTest.* || failed=1
    wait "$coreRun" || failed=1
    GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=1 runLogged shard1 "$tests" --gtest_filter=-SheetOnDesktopTest.* || failed=1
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
