#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh             release build in build/
#   scripts/test.sh --sanitize  ASan + UBSan build in build-asan/
#   --build-only after either   configures and builds, runs no test
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

sanitize=0 build_only=0
for a in "$@"; do
  case $a in
    --sanitize) sanitize=1 ;;
    --build-only) build_only=1 ;;
    *) echo "usage: scripts/test.sh [--sanitize] [--build-only]" >&2; exit 2 ;;
  esac
done

dir=build
flags=()
if ((sanitize)); then
  dir=build-asan
  # Line tables are enough for the sanitizers' stack traces and build a quarter faster than -g.
  flags=(-DVELTRANE_SANITIZE=ON -DVELTRANE_BENCH=OFF -DCMAKE_BUILD_TYPE=Sanitize
         "-DCMAKE_CXX_FLAGS_SANITIZE=-O1 -g1" "-DCMAKE_C_FLAGS_SANITIZE=-O1 -g1")
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
fi

# One translation unit per few sources: the shared headers and templates are compiled a few times,
# not once a file, which takes about two thirds off the build.
cmake -S . -B "$dir" -G Ninja -DCMAKE_UNITY_BUILD=ON "${flags[@]}"
cmake --build "$dir"
((build_only)) && exit 0
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -LE integration
# The loopback-cluster tests run real time limits: one at a time for every two cores (each takes
# a little over one under the sanitizers), two at least, keeps them clear of CPU starvation.
jobs=$(($(nproc) / 2))
((jobs >= 2)) || jobs=2
ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L integration
