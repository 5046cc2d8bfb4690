#!/usr/bin/env bash
# Builds Tarnovelle and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
bin=build/bin
if [ -x "$bin/tarnovelle" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$bin/tarnovelle" "$@"
fi
if [ -x "$bin/tarnovelle-ctl" ]; then
  [ -x "$bin/tarnovelle" ] && echo "run.sh: no display; starting the controller without a window" >&2
  exec "$bin/tarnovelle-ctl" run "$@"
fi
echo "run.sh: built into $bin:"
ls "$bin"
