#!/usr/bin/env bash
# Runs the LV2 validator (lv2_validate, which checks every statement against
# the LV2 vocabularies installed in /usr/lib/lv2) on all the descriptions of
# a bundle, and fails on any error it reports.
#
# Usage: validate_bundle.sh path/to/Velour.lv2

set -euo pipefail
export LC_ALL=C

bundle="${1:?usage: validate_bundle.sh path/to/Velour.lv2}"

fail() {
    echo "[lv2_validate] FAIL: $*" >&2
    exit 1
}

command -v lv2_validate >/dev/null || fail "lv2_validate is not installed (Debian's lv2-dev; scripts/setup.sh installs it)"
[ -f "$bundle/manifest.ttl" ] || fail "no bundle at $bundle (build the Velour_LV2 target first)"

shopt -s nullglob
files=("$bundle"/*.ttl)
# manifest.ttl, dsp.ttl and ui.ttl at least: fewer means the bundle is not
# what the build makes, and validating less would prove less.
((${#files[@]} >= 3)) || fail "only ${#files[@]} .ttl files in $bundle"

set +e
report="$(lv2_validate "${files[@]}" 2>&1)"
status=$?
set -e
# Debian's script lists a core file under an old name and says it skips it;
# that line is about the validator, not the bundle.
printf '%s\n' "$report" | grep -v '^Skipping file .*lv2core\.doap\.ttl$' || true
echo "[lv2_validate] $(basename "$bundle"): ${#files[@]} files ($(cd "$bundle" && echo *.ttl)), exit status $status"
[ "$status" -eq 0 ] || fail "lv2_validate reports errors in $bundle"
