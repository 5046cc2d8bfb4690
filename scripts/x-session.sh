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
stop_desktop() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for i in "${pids[@]}"; do wait "$i" 2>/dev/null || true; done
  pids=()
}
finish() {
  local status=$?
  stop_desktop
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Says what did not come up, with the logs, and gives up on this start.
not_up() {
  echo "x-session.sh: $* did not come up" >&2
  [ -n "${DISPLAY:-}" ] && xwininfo -root -tree 2>&1 | grep -v "has no name" >"$work/windows.log"
  local pid log
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || echo "x-session.sh: process $pid has ended" >&2
  done
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")"; tail -n 20 "$log"; } >&2
  done
  return 1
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
  not_up "$what"
}

start_desktop() {
  rm -f "$work"/*.log "$work/display"
  # Xvfb writes the display's number once it takes connections; -displayfd picks a free one.
  # -noreset: the server would otherwise start afresh as the last client leaves (the checks
  # below are clients), refusing whoever connects meanwhile.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  wait_until "the X server" grep -q '[0-9]' "$work/display" || return 1
  export DISPLAY=":$(head -n 1 "$work/display")"
  wait_until "the X server's display $DISPLAY" xprop -root _NET_SUPPORTED || return 1

  # The tray before the window manager: a panel mapped while openbox is still starting may never
  # be mapped at all, while openbox takes in every window that is on screen when it starts.
  trayer --edge bottom --align right --widthtype request --height 24 --SetDockType true \
    --expand true --transparent false >"$work/trayer.log" 2>&1 &
  pids+=($!)
  wait_until "the notification area" xdotool search --onlyvisible --class '^trayer$' || return 1

  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  # openbox is past its start once it manages the panel (its client list names a window).
  wait_until "the window manager" sh -c 'xprop -root _NET_CLIENT_LIST | grep -q "window id"' ||
    return 1
  wait_until "the notification area under the window manager" \
    xdotool search --onlyvisible --class '^trayer$'
}

# Servers started side by side now and then race for a display; a second start finds another.
for attempt in 1 2 3; do
  start_desktop && break
  stop_desktop
  [ "$attempt" = 3 ] && { echo "x-session.sh: no desktop after three starts" >&2; exit 1; }
  echo "x-session.sh: starting the desktop again" >&2
done
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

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
