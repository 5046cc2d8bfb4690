#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Tarnovelle needs, when missing.
# Does nothing when all of them are there.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # controller (Qt 6 Widgets) and the fonts that its Chinese texts need
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-noto-cjk
  # Qt's own texts (file dialog, edit menus) in Chinese
  qt6-translations-l10n
  # shaping service: Asio event loop, Beast HTTP parser
  libboost-dev
  # transparent mode: the service's own nftables table
  libnftables-dev
  # the service manager under systemd (sd-bus)
  libsystemd-dev
  # tarnovelle-ctl's JSON output
  nlohmann-json3-dev
  # limits shared across a cluster through Redis (and a real Redis for its tests)
  libhiredis-dev redis-server
  # TLS to that Redis, and the certificates of its tests
  libssl-dev openssl
  # tests
  libgtest-dev libgmock-dev curl
  # transparent mode's test: two hosts in network namespaces, nginx as the Web server
  iproute2 nftables nginx
  # scripts/demo.sh's Web server and bench/'s clients
  python3
  # a real desktop launcher (gio) reads back the autostart entry
  libglib2.0-bin
  # window tests under a real X server with a real tray
  xvfb xauth xdotool trayer x11-utils imagemagick
  # the window manager of that X server: close box, _NET_WM_STATE_ABOVE, minimising
  openbox
  # fuzzing: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # the packaging test: a Debian root made with debootstrap, booted with systemd-nspawn, and the
  # packages' library dependencies found by dpkg-shlibdeps
  debootstrap systemd-container dpkg-dev
  # the admin listener's tests: promtool checks /metrics, headless Chromium reads the status page
  prometheus chromium
  # bench/run.sh's peers and load: haproxy beside nginx, wrk, strace for system calls per request
  haproxy wrk strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps.sh: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
