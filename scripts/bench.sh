#!/usr/bin/env bash
# Builds the release tree and prints the benchmark table (single-threaded throughput).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -G Ninja -DVELTRANE_BENCH=ON >/dev/null
cmake --build build --target veltrane_bench
grep -m1 'model name' /proc/cpuinfo || true
exec build/bench/veltrane_bench --benchmark_counters_tabular=true "$@"
