#!/usr/bin/env bash
# scripts/run.sh --desktop on a virtual display of its own (testing/xvfb.sh): the default browser is
# a script that fetches the address with curl, so the demo site issues the grant and hands it to
# the program; the password is typed into the window, and the log ends with tray state 1.
# Usage: demo_test.sh <repository> <build folder> <xwin> <work folder>
set -uo pipefail
repo=$1 build=$2 xwin=$3 work=$4
rm -rf "$work" && mkdir -p "$work"
home=$work/home
mkdir -p "$home/data/applications" "$home/config" "$home/cache"
printf '#!/bin/sh\nexec curl -fsS -o /dev/null "$1"\n' >"$work/browser"
chmod +x "$work/browser"
export BROWSER=$work/browser
printf '[Desktop Entry]\nType=Application\nName=Demo browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
  "$BROWSER" >"$home/data/applications/demo-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=demo-browser.desktop\nx-scheme-handler/https=demo-browser.desktop\n' \
  >"$home/config/mimeapps.list"
runtime=$(mktemp -d)
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
  XDG_RUNTIME_DIR=$runtime NO_AT_BRIDGE=1 VELTRANE_LOG=debug VELTRANE_DEMO_DIR=$work/demo VELTRANE_BUILD_DIR=$build
unset VELTRANE_UI

within() {
  local end=$((SECONDS + 60))
  until "$@"; do
    ((SECONDS < end)) || return 1
    read -r -t 0.1 <> <(:) || true
  done
}
# A window that goes while xdotool walks the tree ends its search with BadWindow: search again.
find_window() { wid=$(xdotool search --onlyvisible --name '^Veltrane$' 2>/dev/null | head -1); [[ -n $wid ]]; }
pixel() { "$xwin" pixel Veltrane "$1" "$2" 2>/dev/null; }
accent() {
  local c
  c=$(pixel "$1" "$2") || return 1
  (( (0x$c & 0xFF) >= 0xE0 && ((0x$c >> 8) & 0xFF) < 0x80 ))
}
logged() { grep -q "$1" "$work"/demo/Local/Veltrane/logs/*.log 2>/dev/null; }
# The new-account screen's Done button, still disabled (the accent at 55 %), where the welcome
# screen has only its background.
new_screen() {
  local c
  c=$(pixel 345 310) || return 1
  (( (0x$c & 0xFF) >= 0xE0 && ((0x$c >> 8) & 0xFF) < 0xA0 && ((0x$c >> 16) & 0xFF) < 0xC0 ))
}
fail() {
  echo "FAIL $1"
  cat "$work/run.out"
  cat "$work"/demo/Local/Veltrane/logs/*.log 2>/dev/null | tail -40
  [[ -n ${pid:-} ]] && kill "$pid" 2>/dev/null
  # run.sh may still be building or starting the cluster: nothing of it outlives the test.
  [[ -n ${run:-} ]] && kill_tree "$run"
  exit 1
}
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}

(cd "$repo" && exec scripts/run.sh --desktop) >"$work/run.out" 2>&1 &
run=$!
pid=
get_pid() { pid=$(sed -n 's/^program: pid //p' "$work/run.out"); [[ -n $pid ]]; }
within get_pid || fail "the program did not start"
wid=
within find_window || fail "no setup window"
within accent 342 356 || fail "no Sign In button"
xdotool mousemove --window "$wid" 230 356 click 1
within new_screen || fail "no new-account screen"
xdotool mousemove --window "$wid" 230 150 click 1
xdotool type --delay 10 'demo-password'
xdotool key Tab
xdotool type --delay 10 'demo-password'
xdotool key Tab space Return
within logged 'трей: состояние 1' || fail "tray state 1 never logged"
kill "$pid"
wait "$run"
echo "ok   demo: signed in, syncing"
