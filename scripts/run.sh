#!/usr/bin/env bash
# Builds the release tree and runs the client's main job end to end: a loopback cluster in a
# process of its own, one session driven through it, one line per step (`--size-mib N` for a
# smaller file than 1 GiB).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target veltrane_tour
exec build/app/tour/veltrane-tour "$@"
