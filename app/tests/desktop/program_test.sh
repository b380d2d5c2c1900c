#!/usr/bin/env bash
# The veltrane program on the GTK back ends under a virtual display (run on a display of its own, testing/xvfb.sh): the
# setup window shows where it belongs; its Close button clicked with the pointer, and a
# WM_DELETE_WINDOW from the window manager, each end the program with exit 0.
# Usage: program_test.sh <veltrane> <xwin> <work folder>
set -uo pipefail
exe=$1 xwin=$2 work=$3
rm -rf "$work" && mkdir -p "$work"

# Polls a condition for at most 30 s.
within() {
  local end=$((SECONDS + 30))
  until "$@"; do
    ((SECONDS < end)) || return 1
    read -r -t 0.05 <> <(:) || true
  done
}
# The Close button's accent colour, beside its label: the page has loaded and drawn.
button_drawn() {
  local c
  c=$("$xwin" pixel Veltrane 342 350 2>/dev/null) || return 1
  (( (0x$c & 0xFF) >= 0xE0 && ((0x$c >> 8) & 0xFF) < 0x80 ))
}
gone() { ! kill -0 "$1" 2>/dev/null; }
clicked_gone() {
  xdotool mousemove --window "$1" 384 360 click 1 2>/dev/null
  read -r -t 0.2 <> <(:) || true
  gone "$2"
}

# A window that goes while xdotool walks the tree ends its search with BadWindow: search again.
find_window() { wid=$(xdotool search --onlyvisible --name '^Veltrane$' 2>/dev/null | head -1); [[ -n $wid ]]; }

run_case() {
  local name=$1 home=$work/$1
  mkdir -p "$home"
  env -u VELTRANE_UI HOME="$home" LOCALAPPDATA="$home/Local" USERPROFILE="$home/profile" \
    VELTRANE_SIM_STATE="$home/state" XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data" \
    XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$(mktemp -d)" NO_AT_BRIDGE=1 "$exe" &
  local pid=$!
  local wid=
  if ! within find_window || ! within button_drawn; then
    if gone "$pid"; then wait "$pid"; echo "FAIL $name: no setup window, the program ended with $?"; cat "$home"/Local/Veltrane/logs/*.log 2>/dev/null
    else echo "FAIL $name: no setup window"; kill "$pid"; fi
    return 1
  fi
  "$xwin" shot Veltrane "$work/$name.ppm"
  local where
  where=$("$xwin" where Veltrane)
  if [[ $where != "$3" ]]; then echo "FAIL $name: window at $where, not $3"; kill "$pid"; return 1; fi
  if [[ $2 == click ]]; then
    within clicked_gone "$wid" "$pid" || { echo "FAIL $name: still running"; kill "$pid"; return 1; }
  else
    "$xwin" close Veltrane
    within gone "$pid" || { echo "FAIL $name: still running"; kill "$pid"; return 1; }
  fi
  wait "$pid"
  local code=$?
  local log
  log=$(cat "$home"/Local/Veltrane/logs/*.log 2>/dev/null)
  if [[ $code -ne 0 ]]; then echo "FAIL $name: exit $code"; echo "$log"; return 1; fi
  if ! grep -q 'INFO настройка не закончена: выход' <<<"$log" || ! grep -q ' INFO выход$' <<<"$log"; then
    echo "FAIL $name: log"; echo "$log"; return 1
  fi
  echo "ok   $name"
}

# Centred across a 1280 by 1024 screen at 96 DPI, at 40 % of the free height.
fail=0
run_case click click "410 249" || fail=1
run_case delete delete "410 249" || fail=1
exit $fail
