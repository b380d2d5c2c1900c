#!/usr/bin/env bash
# Cross-builds the Win32 back ends with MinGW-w64 and runs their tests under wine, in a fresh
# prefix inside the build folder, on a virtual display: without one wine makes no window and the
# notification area refuses every icon.   platform/win32/test.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build-win32}
cmake -S platform -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/platform/win32/toolchain.cmake" >/dev/null
cmake --build "$dir" --target platform_win32_tests
prefix="$PWD/$dir/wine"
rm -rf "$prefix"
mkdir -p "$prefix/home"
export WINEPREFIX="$prefix/prefix" HOME="$prefix/home" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
trap 'wineserver -k 2>/dev/null || true' EXIT
cd "$dir/win32"
# The display goes when the tests end: wine is stopped first, while it still has one.
xvfb-run -a sh -c 'wine ./platform_win32_tests.exe; r=$?; wineserver -k 2>/dev/null; exit $r'
