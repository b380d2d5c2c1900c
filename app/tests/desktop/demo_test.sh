#!/usr/bin/env bash
# scripts/run.sh --desktop on a virtual display of its own (testing/xvfb.sh): the default browser is
# a script that fetches the address with curl, so the demo site issues the grant and hands it to
# the program; the password is typed into the window and sync starts (tray state 1). Then, with the
# user's other device a session of its own on the account (signed in with the same password): a
# file written into the folder reaches the server, and one the other device uploads appears in
# the folder with its bytes; Storage… from the tray's menu (the icon docked in a small XEmbed tray)
# opens the usage window with figures from the nodes. The terminal names the synced folder, and
# says that it did not open (no file manager is registered for folders here).
# Usage: demo_test.sh <repository> <build folder> <xwin> <work folder> <demo device>
set -uo pipefail
repo=$1 build=$2 xwin=$3 work=$4 device=$5
rm -rf "$work" && mkdir -p "$work"
home=$work/home
mkdir -p "$home/data/applications" "$home/config" "$home/cache"
# The browser keeps the addresses it was given: the sign-in one names the account.
printf '#!/bin/sh\necho "$1" >>"%s"\nexec curl -fsS -o /dev/null "$1"\n' "$work/addresses" >"$work/browser"
chmod +x "$work/browser"
export BROWSER=$work/browser
printf '[Desktop Entry]\nType=Application\nName=Demo browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
  "$BROWSER" >"$home/data/applications/demo-browser.desktop"
# No file manager: the folder handlers this machine has are taken away.
folder_apps=$(grep -ls '^MimeType=.*inode/directory' \
  $(printf '%s/applications/*.desktop ' $(tr : ' ' <<<"${XDG_DATA_DIRS:-/usr/local/share:/usr/share}")) 2>/dev/null |
  xargs -r -n1 basename | tr '\n' ';')
printf '[Default Applications]\nx-scheme-handler/http=demo-browser.desktop\nx-scheme-handler/https=demo-browser.desktop\n[Removed Associations]\ninode/directory=%s\n' \
  "$folder_apps" >"$home/config/mimeapps.list"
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
  kill "$tray" 2>/dev/null
  exit 1
}
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}

# The system tray the icon docks in (the indicator's XEmbed fallback: no StatusNotifier host here).
"$xwin" tray >"$work/tray.out" 2>&1 &
tray=$!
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
echo "ok   demo: signed in, syncing"

folder=$work/demo/home/Veltrane
printed() { grep -qF "$1" "$work/run.out"; }
within printed "synced folder: $folder" || fail "the synced folder's path not printed"
within printed "the folder did not open" || fail "nothing said when the folder did not open"
echo "ok   demo: the terminal names the synced folder and says it did not open"

account=$(sed -n 's/.*[?&]user=\([0-9a-f]\{64\}\).*/\1/p' "$work/addresses" | head -1)
[[ -n $account ]] || fail "no account in the sign-in address"
other() { "$device" "$work/device2" "$(<"$work/demo/join")" "$account" demo-password "$@"; }
printf 'written on this computer %s\n' "$RANDOM" >"$work/desk.txt"
cp "$work/desk.txt" "$folder/desk.txt"
other expect desk.txt "$work/desk.txt" || fail "the file written into the folder never reached the server"
echo "ok   demo: a file written into the folder reached the server"
printf 'written on the other device %s\n' "$RANDOM" >"$work/phone.txt"
other put phone.txt "$work/phone.txt" || fail "the other device could not upload"
arrived() { cmp -s "$work/phone.txt" "$folder/phone.txt"; }
within arrived || fail "the other device's file never appeared in the folder"
echo "ok   demo: the other device's file appeared in the folder"

# Storage… from the tray's menu, by the keys: they pass over the greyed status line at its top
# and take Open, then Storage…. The window shows figures the nodes gave (it notes their time).
docked() { box=$(sed -n 's/^icon //p' "$work/tray.out" | tail -1); [[ -n $box ]]; }
within docked || fail "the tray icon never docked"
popup() { "$xwin" popup; }
xdotool mousemove --window "$box" 8 8 click 1
within popup || fail "the tray's menu never opened"
xdotool key Down Down Return
figures() { [[ -s $work/demo/Local/Veltrane/usage-at ]] && find_window; }
within figures || fail "the usage window shows no figures from the nodes"
echo "ok   demo: the usage window shows figures"

kill "$pid"
wait "$run"
kill "$tray" 2>/dev/null
