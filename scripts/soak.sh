#!/usr/bin/env bash
# The long soak: scripts/soak.sh [MINUTES] (10 by default) renders that many
# minutes of a random performance through the plug-in processor, faster than
# real time, and prints the block times per minute, the memory and what the
# audio thread did. SEED=N plays another performance; BUILD_DIR picks the
# build (built first when the test binary is missing).
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-10}"
buildDir="${BUILD_DIR:-build}"
if ! [[ "$minutes" =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ]; then
    echo "usage: scripts/soak.sh [MINUTES]   (a whole number, at least 1)" >&2
    exit 2
fi
if [ ! -x "$buildDir/bin/velour_reliability_tests" ]; then
    make build BUILD_DIR="$buildDir"
fi
export VELOUR_SOAK_SECONDS=$((minutes * 60))
[ -n "${SEED:-}" ] && export VELOUR_SOAK_SEED="$SEED"
# The framework must never reach for a real display.
export DISPLAY=:65535
exec "$buildDir/bin/velour_reliability_tests" --gtest_filter='Soak.*'
