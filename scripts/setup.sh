#!/usr/bin/env bash
# Installs what the build needs and fetches JUCE 8 into .cache/.
# Idempotent: a second run only checks and returns within a second or two.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="$root/.cache"
juceVersion="8.0.6+ds-2"
juceDir="$cache/juce"

log() { echo "setup: $*" >&2; }

sudoIfNeeded() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# ---- Debian packages -------------------------------------------------------
packages=(
    g++ cmake ninja-build pkg-config ccache make patch
    libgtest-dev
    libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig-dev
    libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev libxrender-dev
    libjpeg-dev libpng-dev zlib1g-dev
    # a player's own sound: the framework's FLAC and Ogg Vorbis readers built
    # against Debian's codec libraries, and libsoxr to resample it
    libflac-dev libvorbis-dev libsoxr-dev
    # only for the tests, which make MP3 files to load
    libmp3lame-dev
    xvfb xauth jackd2 xdotool x11-utils imagemagick fonts-texgyre
    lv2-dev sordi liblilv-dev lilv-utils jalv jack-tools
    # jalv's Qt front end shows an empty window without it (suil's X11-in-Qt5 wrapper)
    libqt5x11extras5
    # localedef and the locale sources: a test compiles a comma-decimal locale
    locales
    # clang, its sanitizer and libFuzzer runtimes and the symbolizer that
    # makes their reports readable: build-san and build-tsan
    clang-19 libclang-rt-19-dev llvm-19
)

# One dpkg-query for all of them keeps the no-op run fast.
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | awk '$NF == "installed" { print $1 }' || true)"
missing=()
for p in "${packages[@]}"; do
    grep -qx "$p" <<<"$installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # jackd2 asks whether to enable real-time priority; answer for it.
    echo "jackd2 jackd/tweak_rt_limits boolean false" | sudoIfNeeded debconf-set-selections
    sudoIfNeeded apt-get update -qq
    sudoIfNeeded apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- JUCE 8 from Debian's trixie suite -------------------------------------
# Debian 12 only packages JUCE 7. We take the architecture-independent module
# sources (and the CMake scripts from the amd64 package) from trixie with a
# private apt configuration, so the machine's own package lists stay untouched.
# apt verifies the downloads against trixie's signed index. The sources are
# then patched with scripts/patches/juce-*.patch (each says what it mends);
# when that set changes, the kept packages are unpacked and patched afresh.
patchDir="$root/scripts/patches"
patchSet="$(cat "$patchDir"/juce-*.patch 2>/dev/null | sha256sum | cut -c1-16)"
if [ -f "$juceDir/.complete" ] && [ "$(cat "$juceDir/.patches" 2>/dev/null)" = "$patchSet" ]; then
    exit 0
fi

fetchJuce() {
    local aptRoot="$cache/apt-trixie"
    mkdir -p "$aptRoot/lists/partial" "$aptRoot/archives/partial" "$aptRoot/etc" "$cache/debs"
    cat > "$aptRoot/etc/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main
SRC
    : > "$aptRoot/status"

    local aptOpts=(
        -o "Dir::Etc::SourceList=$aptRoot/etc/sources.list"
        -o "Dir::Etc::SourceParts=/dev/null"
        -o "Dir::State=$aptRoot"
        -o "Dir::State::Lists=$aptRoot/lists"
        -o "Dir::State::status=$aptRoot/status"
        -o "Dir::Cache=$aptRoot"
        -o "Dir::Cache::Archives=$aptRoot/archives"
        -o "APT::Architecture=amd64"
        -o "APT::Architectures=amd64"
        -o "Debug::NoLocking=1"
        -o "Acquire::Languages=none"
        -o "APT::Sandbox::User=root"
    )

    log "fetching trixie's package index"
    apt-get "${aptOpts[@]}" -qq update

    version="$juceVersion"
    local available
    available="$(apt-cache "${aptOpts[@]}" madison juce-modules-source-data | awk -F'|' '{gsub(/ /,"",$2); print $2}')"
    if ! grep -qx "$version" <<<"$available"; then
        version="$(grep -E '^8\.0\.' <<<"$available" | sort -V | tail -1 || true)"
        if [ -z "$version" ]; then
            log "no JUCE 8.0.x in trixie (found: ${available:-nothing})"
            exit 1
        fi
        log "NOTE: JUCE $juceVersion is no longer offered; using $version instead"
    fi

    log "downloading JUCE $version"
    (cd "$cache/debs" && apt-get "${aptOpts[@]}" -qq download \
        "juce-modules-source-data=$version" "juce-modules-source=$version")
}

# The packages of the version unpacked before, when they are still here.
version="$(cat "$juceDir/.version" 2>/dev/null || true)"
debs=()
if [ -n "$version" ]; then
    debs=("$cache"/debs/juce-modules-source*_"${version//:/%3a}"_*.deb)
fi
if [ "${#debs[@]}" -ne 2 ] || [ ! -f "${debs[0]}" ]; then
    fetchJuce
    debs=("$cache"/debs/juce-modules-source*_"${version//:/%3a}"_*.deb)
fi

rm -rf "$juceDir.tmp"
mkdir -p "$juceDir.tmp"
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$juceDir.tmp"
done
# dpkg-deb keeps the packages' dates, older than any build: a file a removed
# patch no longer changes would look unchanged to an existing build folder.
# Dated now, every file is compiled again (ccache finds what it has seen).
find "$juceDir.tmp" -type f -exec touch {} +
for p in "$patchDir"/juce-*.patch; do
    [ -f "$p" ] || continue
    log "patching JUCE: $(basename "$p")"
    patch -s -p1 --forward --binary -d "$juceDir.tmp/usr/share/juce/modules" < "$p"
done
echo "$version" > "$juceDir.tmp/.version"
echo "$patchSet" > "$juceDir.tmp/.patches"
rm -rf "$juceDir"
mv "$juceDir.tmp" "$juceDir"
touch "$juceDir/.complete"
log "JUCE $version ready in $juceDir"
