#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need; with --build only those the
# build needs, which is all the run command (scripts/run.sh, with or without --desktop) asks for:
# no wine, MinGW, clang, chromium, virtual display or node.
# Idempotent and non-interactive; refreshes the package lists only when something is missing.
set -euo pipefail
build_only=0
case ${1:-} in
  --build) build_only=1 ;;
  "") ;;
  *) echo "usage: scripts/deps.sh [--build]" >&2; exit 2 ;;
esac

# What the configure step finds and the build links: with these the whole tree builds.
packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libssl-dev libargon2-dev librust-blake3-dev nettle-dev libgmp-dev
  libfmt-dev libspdlog-dev nlohmann-json3-dev libsqlite3-dev libasio-dev
  # Full Unicode lower-casing of the sync engine's name comparisons.
  libicu-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # QR codes of invitations; the tests decode them with zbar.
  libqrencode-dev libzbar-dev
  # The Linux stand-in's intercepting layer: libfuse3 and fusermount3 (needs /dev/fuse to run).
  fuse3 libfuse3-dev
  # Desktop back ends (large: installed once, only when missing).
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
)
test_packages=(
  # BLAKE3's published test vectors, and b3sum to check a hash by hand.
  b3sum golang-lukechampine-blake3-dev
  # The desktop tests' virtual display, and clicks on the real program's windows.
  xvfb xauth xdotool
  # Win32 back ends: the MinGW cross compiler, GoogleTest's sources and wine to run the tests.
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest wine wine64
  # The fuzz entries: clang with libFuzzer and the sanitizer runtimes.
  clang-19 libclang-rt-19-dev
  # Real programs through the intercepting layer's mount.
  sqlite3 git
  # The window pages in a real browser.
  chromium
)

((build_only)) || packages+=("${test_packages[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The test runner of the pages (npm's playwright-core, pinned under app/tests/browser). A machine's
# own nodejs may bring npm and conflict with Debian's npm package, so only the commands are asked.
if ((!build_only)); then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
