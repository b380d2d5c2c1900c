#!/bin/bash
# The stripe data path side by side with the tools a user would pick instead: restic (backup to
# a local repository, restore) and rclone (a crypt remote over a local folder, copy in and out),
# from Debian's packages, on one file of random data. Rounds alternate ours, restic and rclone.
# The client and each tool run on the same pinned cores; the loopback cluster (which stands for
# remote machines) runs on cores of its own. Run by hand, never by CI:
#
#   bench/peers.sh [size MiB: 256 or 1024] [rounds] [path of veltrane_bench]
#
# Environment: CLIENT_CPUS (default 0-3), CLUSTER_CPUS (default 4-7), PEERS_DIR (default /tmp).
# Prints each run, then the medians per tool and ours against each.
set -euo pipefail

SIZE_MIB=${1:-1024}
ROUNDS=${2:-5}
BENCH=${3:-$(dirname "$0")/../build/bench/veltrane_bench}
CLIENT_CPUS=${CLIENT_CPUS:-0-3}
CLUSTER_CPUS=${CLUSTER_CPUS:-4-7}

case "$SIZE_MIB" in 256 | 1024) ;; *) echo "size: 256 or 1024 (the stripe benchmark's sizes)" >&2; exit 2 ;; esac
[ -x "$BENCH" ] || { echo "no benchmark at $BENCH (build the veltrane_bench target)" >&2; exit 2; }

missing=()
command -v restic >/dev/null || missing+=(restic)
command -v rclone >/dev/null || missing+=(rclone)
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y "${missing[@]}"
fi

work=$(mktemp -d "${PEERS_DIR:-/tmp}/vpeers.XXXXXX")
trap 'rm -rf "$work"' EXIT
data="$work/data"
head -c $((SIZE_MIB << 20)) /dev/urandom >"$data"
bytes=$((SIZE_MIB << 20))

export RESTIC_PASSWORD=peers-bench
export RCLONE_CONFIG="$work/rclone.conf"
: >"$RCLONE_CONFIG"
export RCLONE_CONFIG_PEERCRYPT_TYPE=crypt
export RCLONE_CONFIG_PEERCRYPT_REMOTE="$work/crypt"
RCLONE_CONFIG_PEERCRYPT_PASSWORD=$(rclone obscure peers-bench)
export RCLONE_CONFIG_PEERCRYPT_PASSWORD

results="$work/results"
: >"$results"

# One timed run of a tool on the client's cores: "<tool> <work> <wall s> <cpu s>".
timed() {
  local tool=$1 what=$2
  shift 2
  local t="$work/time"
  /usr/bin/time -f "%e %U %S" -o "$t" taskset -c "$CLIENT_CPUS" "$@" >/dev/null 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
  read -r wall user sys <"$t"
  echo "$tool $what $wall $(echo "$user + $sys" | bc)" >>"$results"
  echo "  $tool $what: ${wall} s wall, $(echo "$user + $sys" | bc) s CPU"
}

ours() {
  local json="$work/ours.json"
  VELTRANE_CLUSTER_CPUS="$CLUSTER_CPUS" VELTRANE_BENCH_FILE="$data" taskset -c "$CLIENT_CPUS" "$BENCH" \
    --benchmark_filter="BM_(Upload|Download)/$SIZE_MIB/" --benchmark_format=json >"$json" 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
  python3 - "$json" "$SIZE_MIB" >>"$results" <<'EOF'
import json, sys
size_mib = int(sys.argv[2])
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred"):
        sys.exit("ours: " + b.get("error_message", "failed"))
    what = "upload" if b["name"].startswith("BM_Upload") else "download"
    wall = size_mib * 1048576 / b["bytes_per_second"]
    cpu = b["cpu_ms_per_MiB"] * size_mib / 1000
    print(f"ours {what} {wall:.3f} {cpu:.3f}")
EOF
  tail -n 2 "$results" | sed 's/^/  /'
}

for round in $(seq 1 "$ROUNDS"); do
  echo "round $round (load $(cut -d' ' -f1-3 /proc/loadavg))"
  ours

  rm -rf "$work/repo" "$work/out"
  restic init --repo "$work/repo" >/dev/null
  timed restic upload restic --repo "$work/repo" backup --no-cache "$data"
  timed restic download restic --repo "$work/repo" restore latest --no-cache --target "$work/out"
  cmp -s "$data" "$work/out$data" || { echo "restic restored another file" >&2; exit 1; }

  rm -rf "$work/crypt" "$work/out"
  timed rclone upload rclone copy "$data" peercrypt:
  timed rclone download rclone copy peercrypt:data "$work/out"
  cmp -s "$data" "$work/out/data" || { echo "rclone copied out another file" >&2; exit 1; }
  rm -rf "$work/out"
done

python3 - "$results" "$bytes" <<'EOF'
import statistics, sys
bytes_ = int(sys.argv[2])
gib = bytes_ / (1 << 30)
runs = {}
for line in open(sys.argv[1]):
    tool, what, wall, cpu = line.split()
    runs.setdefault((tool, what), []).append((float(wall), float(cpu)))
def figures(tool, what):
    r = runs[(tool, what)]
    mbs = [bytes_ / 1e6 / w for w, _ in r]
    cpu = [c / gib for _, c in r]
    return statistics.median(mbs), min(mbs), max(mbs), statistics.median(cpu), min(cpu), max(cpu)
print()
print(f"{'':8} {'work':9} {'MB/s median (range)':>26} {'CPU s/GiB median (range)':>28}")
for tool in ("ours", "restic", "rclone"):
    for what in ("upload", "download"):
        m, lo, hi, c, clo, chi = figures(tool, what)
        print(f"{tool:8} {what:9} {m:10.0f} ({lo:5.0f}–{hi:5.0f})       {c:10.2f} ({clo:5.2f}–{chi:5.2f})")
print()
for tool in ("restic", "rclone"):
    for what in ("upload", "download"):
        om, *_, oc, _, _ = figures("ours", what)
        tm, *_, tc, _, _ = figures(tool, what)
        print(f"ours / {tool} {what}: MB/s {om / tm:.2f}×, CPU per GiB {oc / tc:.2f}×")
EOF
