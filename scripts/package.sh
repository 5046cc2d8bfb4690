#!/usr/bin/env bash
# Builds the Debian packages quenlarbix and tarnovelle into BUILD_DIR (default: build-package/)
# and checks them with lintian, which must report no errors. Extra arguments go to CMake's
# configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

# Only packaging needs these, so deps.sh leaves them out.
tools=(lintian dpkg-dev file)
missing=()
for p in "${tools[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "package.sh: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_dir=${BUILD_DIR:-build-package}
# Hardened as Debian builds its own packages. CMake reads no CPPFLAGS, so they join the others.
eval "$(dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNOVELLE_BUILD_TESTS=OFF \
  -DTARNOVELLE_SANITIZE=OFF -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
cmake --build "$build_dir"

rm -f "$build_dir"/*.deb
(cd "$build_dir" && cpack -G DEB -B "$PWD" >/dev/null)
debs=("$build_dir"/*.deb)
echo "package.sh: built ${debs[*]}"
lintian --fail-on error --display-info "${debs[@]}"
echo "package.sh: lintian found no errors"
