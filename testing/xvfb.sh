#!/usr/bin/env bash
# Runs a command on a virtual display of its own and exits with its status. The X server picks
# a free display number itself, so tests started at the same moment never land on one display,
# as they can with xvfb-run -a's guess (the second one's clients then talk to the first's server
# and die with it).
#   testing/xvfb.sh [-s "server arguments"] command [arguments...]
set -uo pipefail
server=(-screen 0 1280x1024x24)
if [[ ${1:-} == -s ]]; then read -ra server <<<"$2"; shift 2; fi

dir=$(mktemp -d) || exit 1
Xvfb -displayfd 3 -nolisten tcp "${server[@]}" 3>"$dir/display" 2>"$dir/server.log" &
xpid=$!
end=$((SECONDS + 60))
until [[ -s $dir/display ]]; do
  if ! kill -0 "$xpid" 2>/dev/null || ((SECONDS >= end)); then
    echo "xvfb.sh: the X server did not start" >&2
    cat "$dir/server.log" >&2
    kill "$xpid" 2>/dev/null
    rm -rf "$dir"
    exit 1
  fi
  read -r -t 0.02 <> <(:) || true
done
env -u WAYLAND_DISPLAY DISPLAY=:"$(head -1 "$dir/display")" "$@"
rc=$?
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
rm -rf "$dir"
exit "$rc"
