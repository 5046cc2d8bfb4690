#!/usr/bin/env bash
# Runs one command on a desktop of its own: an X server (Xvfb) on a display that no one else
# uses, openbox as the window manager and trayer as the notification area. All three are
# started before the command and ended after it, so commands run side by side never share one.
#   scripts/x-session.sh [--no-skips] COMMAND [ARGUMENTS...]
# The command's exit status is the script's. --no-skips fails a GoogleTest program that skipped
# a test: on this desktop every window test can run. The window manager and tray stay up for
# screenshots with `import -window root` inside the command.
set -euo pipefail

no_skips=0
if [ "${1:-}" = --no-skips ]; then
  no_skips=1
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: $0 [--no-skips] COMMAND [ARGUMENTS...]" >&2
  exit 64
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/x-session.XXXXXX")
pids=()
finish() {
  local status=$?
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for i in "${pids[@]}"; do wait "$i" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

fail() {
  echo "x-session.sh: $*" >&2
  [ -n "${DISPLAY:-}" ] && xwininfo -root -tree >"$work/windows.log" 2>&1
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || echo "x-session.sh: $(cat /proc/$pid/comm 2>/dev/null || echo "process $pid") has ended" >&2
  done
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")"; tail -n 20 "$log"; } >&2
  done
  exit 1
}

# Waits up to 30 s (a loaded machine starts an X server slowly) for a check to pass.
wait_until() {
  local what=$1
  shift
  local i
  for ((i = 0; i < 300; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$what did not come up"
}

# Xvfb writes the display's number once it takes connections; -displayfd picks a free one.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_until "the X server" grep -q '[0-9]' "$work/display"
export DISPLAY=":$(head -n 1 "$work/display")"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
wait_until "the window manager" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'

trayer --edge bottom --align right --widthtype request --height 24 --SetDockType true \
  --expand true --transparent false >"$work/trayer.log" 2>&1 &
pids+=($!)
wait_until "the notification area" xdotool search --onlyvisible --class '^trayer$'

set +e
if [ "$no_skips" = 1 ]; then
  "$@" 2>&1 | tee "$work/output"
  status=${PIPESTATUS[0]}
  if [ "$status" = 0 ] && grep -q '^\[  SKIPPED \]' "$work/output"; then
    echo "x-session.sh: a test skipped on a desktop that has everything it needs" >&2
    status=1
  fi
else
  "$@"
  status=$?
fi
set -e
exit "$status"
