#!/usr/bin/env bash
# Builds the release tree and runs the client's main job end to end: a loopback cluster in a
# process of its own, one session driven through it, then two sync engines on two folders of the
# account (the second device's in a process of its own), one line per step (`--size-mib N` for a
# smaller file than 1 GiB).
# With --desktop: the real program on this desktop against a loopback cluster and a small demo
# web site on 127.0.0.1, with its data in a demo folder it prints; it follows the program's log
# and names the synced folder once sync runs.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == --desktop ]]; then
  if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    echo "run.sh --desktop: no desktop here (neither DISPLAY nor WAYLAND_DISPLAY is set)" >&2
    exit 1
  fi
  scripts/deps.sh --build
  build=${VELTRANE_BUILD_DIR:-build}
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target veltrane veltrane_cluster_main veltrane_demo_site
  demo=${VELTRANE_DEMO_DIR:-$(mktemp -d /tmp/veltrane-demo-XXXXXX)}
  mkdir -p "$demo"
  echo "demo folder: $demo"
  export LOCALAPPDATA=$demo/Local USERPROFILE=$demo/home VELTRANE_SIM_STATE=$demo/state
  # No pin: the folder is the intercepting layer's mount, and a file opened from the file
  # manager or any other program is fetched on open.
  rm -f "$demo/port" "$demo/join"
  # The copies the site starts only hand the answer over; their log lines go to a folder of their own.
  LOCALAPPDATA=$demo/answers "$build"/app/veltrane-demo-site "$build"/testing/cluster/veltrane-cluster "$(realpath "$build")/app/veltrane" \
    "$demo/port" "$demo/join" >"$demo/site.log" 2>&1 &
  site=$!
  app=
  trap 'kill $site $app 2>/dev/null || true' EXIT
  for _ in $(seq 300); do
    [[ -s $demo/port && -s $demo/join ]] && break
    kill -0 "$site" 2>/dev/null || { cat "$demo/site.log" >&2; exit 1; }
    read -r -t 0.1 <> <(:) || true
  done
  VELTRANE_JOIN=$(<"$demo/join")
  VELTRANE_SITE=http://127.0.0.1:$(<"$demo/port")
  export VELTRANE_JOIN VELTRANE_SITE
  echo "site: $VELTRANE_SITE"
  "$build"/app/veltrane &
  app=$!
  echo "program: pid $app"
  logs=$LOCALAPPDATA/Veltrane/logs
  for _ in $(seq 300); do
    compgen -G "$logs/*.log" >/dev/null && break
    read -r -t 0.1 <> <(:) || true
  done
  log=$(ls -t "$logs"/*.log | head -1)
  echo "log: $log"
  # The log as it grows, with a line in plain words where a newcomer would look for one: where
  # the synced folder is once sync runs, and when no file manager opened it.
  root=$USERPROFILE/Veltrane
  shown=0
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case $line in
      *"синхронизация запущена"*)
        ((shown)) || echo "synced folder: $root"
        shown=1 ;;
      *"папка не открылась"*)
        echo "the folder did not open (is a file manager registered for folders?); open it yourself: $root" ;;
    esac
  done < <(tail -n +1 -f --pid="$app" "$log" || true)
  wait "$app"
  exit $?
fi

scripts/deps.sh --build
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target veltrane_tour
exec build/app/tour/veltrane-tour "$@"
