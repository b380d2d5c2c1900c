#!/usr/bin/env bash
# Builds the libFuzzer entries with clang-19 under ASan + UBSan in build-fuzz/ and runs each one.
#   scripts/fuzz.sh                 every entry for 30 s (what CI runs)
#   scripts/fuzz.sh 3600            every entry for an hour
#   scripts/fuzz.sh 600 api_request one entry for 10 minutes
# Each entry starts from the seeds in fuzz/corpus/<entry> and keeps what it finds in
# build-fuzz/corpus/<entry>; a failing input is written to build-fuzz/ and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

seconds=${1:-30}
entries=(dir file_record ctl_request ctl_response api_request api_response share_link grant invite catalog_entry blob_request blob_answer transport_params file_name)
[[ $# -ge 2 ]] && entries=("${@:2}")

cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DVELTRANE_FUZZ=ON -DVELTRANE_BENCH=OFF -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_UNITY_BUILD=ON \
  "-DCMAKE_CXX_FLAGS_FUZZ=-O1 -g1" "-DCMAKE_C_FLAGS_FUZZ=-O1 -g1" >/dev/null
cmake --build build-fuzz --target fuzz_entries

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# The entries run side by side, as many at once as there are cores: each is one process on one core.
run_entry() {
  local e=$1 log="build-fuzz/$1.log" rc=0
  mkdir -p "build-fuzz/corpus/$e"
  # -rss_limit_mb: a 4 MiB message may cost about 32 times its size while it decodes.
  "build-fuzz/fuzz/${e}_fuzz" "build-fuzz/corpus/$e" "fuzz/corpus/$e" -max_total_time="$seconds" \
    -max_len=65536 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="build-fuzz/$e-" \
    >"$log" 2>&1 || rc=$?
  echo "$rc" >"build-fuzz/$e.rc"
}
rm -f build-fuzz/*.rc
jobs_max=$(nproc)
for e in "${entries[@]}"; do
  echo "fuzz: $e for ${seconds} s"
  while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n || true; done
  run_entry "$e" &
done
wait
failed=0
for e in "${entries[@]}"; do
  log="build-fuzz/$e.log"
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | sed "s/^/$e: /" || true
  if [[ $(cat "build-fuzz/$e.rc" 2>/dev/null || echo 1) != 0 ]]; then
    tail -40 "$log"
    echo "fuzz: $e failed (log $log)"
    failed=1
  fi
done
exit "$failed"
