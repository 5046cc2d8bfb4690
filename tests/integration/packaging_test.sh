#!/usr/bin/env bash
# packaging_test.sh BUILD_DIR CHECK_SCRIPT SANITIZE
#
# Makes the Debian packages of BUILD_DIR with CPack, installs them into a Debian root made with
# debootstrap (kept in BUILD_DIR/packaging-test/ for the next run) and boots that root twice with
# systemd-nspawn. CHECK_SCRIPT runs inside at each boot and writes what it found to a results
# directory that this script reads back. Exit status 0 when every check passed, 1 when one failed,
# 77 (skipped) when this machine cannot boot such a container.
set -uo pipefail

build=$1
check_script=$2
sanitize=${3:-OFF}
work=$build/packaging-test

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  exit 1
}
tail_of() { [ -f "$1" ] && tail -n "${2:-15}" "$1" | sed 's/^/  | /'; }

# --- can this machine do it at all? Quick answers first. ------------------------------------------
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
for tool in systemd-nspawn debootstrap dpkg-shlibdeps cpack; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[ "$sanitize" = ON ] && skip "a sanitizer build makes no packages to install elsewhere"
[ -f "$build/CPackConfig.cmake" ] || fail "no CPackConfig.cmake in $build"
# shellcheck disable=SC1091
. /etc/os-release
[ "${ID:-}" = debian ] && [ -n "${VERSION_CODENAME:-}" ] ||
  skip "the packages are built for Debian, and this machine is ${PRETTY_NAME:-not Debian}"
suite=$VERSION_CODENAME

mkdir -p "$work"
# Namespaces and cgroups as nspawn needs them, tried on a tree of nothing but the host's /usr.
probe=$work/probe-root
rm -rf "$probe"
mkdir -p "$probe/usr" "$probe/etc"
for link in bin lib lib64 sbin; do ln -s "usr/$link" "$probe/$link"; done
if ! timeout 30 systemd-nspawn -q --register=no --keep-unit -D "$probe" --bind-ro=/usr \
  /usr/bin/true >"$work/probe.log" 2>&1; then
  skip "systemd-nspawn cannot run a container here: $(tail -n 3 "$work/probe.log" | tr '\n' ' ')"
fi
rm -rf "$probe"

# --- the packages ------------------------------------------------------------------------------
debs=$work/debs
rm -rf "$debs"
if ! timeout 300 cpack -G DEB --config "$build/CPackConfig.cmake" -B "$debs" >"$work/cpack.log" 2>&1; then
  tail_of "$work/cpack.log" 30
  fail "cpack could not make the packages"
fi
rm -rf "$debs/_CPack_Packages"
mapfile -t packages < <(ls "$debs"/*.deb 2>/dev/null)
[ ${#packages[@]} -gt 0 ] || fail "cpack made no package"
echo "packages: ${packages[*]##*/}"

# --- the Debian root, made once per set of dependencies ----------------------------------------
# Everything the packages need goes in at debootstrap time, so the container needs no network.
own_names=$(for deb in "${packages[@]}"; do dpkg-deb -f "$deb" Package; done)
deps=$(for deb in "${packages[@]}"; do dpkg-deb -f "$deb" Depends; done |
  tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$' |
  grep -vxF -e "$own_names" | sort -u | tr '\n' ',')
# python3 serves the checks' test file as the Web server; curl downloads it through the service.
include="systemd,systemd-sysv,dbus,python3,curl,${deps%,}"
key=$(echo "$suite $include" | sha256sum | cut -c1-16)
cache=$work/debian-root-$key

# The mirror that this machine's apt uses.
mirror_of_apt() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '
      /^[[:space:]]*$/ { if (uri != "" && ok) { print uri; exit } uri = ""; ok = 0; next }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) ok = 1 }
      END { if (uri != "" && ok) print uri }' "$file"
  done
  if [ -f /etc/apt/sources.list ]; then
    awk -v suite="$suite" '$1 == "deb" {
      n = 2; if ($n ~ /^\[/) { while ($n !~ /\]$/) n++; n++ }
      if ($(n + 1) == suite) { print $n; exit } }' /etc/apt/sources.list
  fi
}

if [ ! -f "$cache/.complete" ]; then
  mirror=$(mirror_of_apt | head -n 1)
  [ -n "$mirror" ] || skip "no Debian mirror for $suite in this machine's apt sources"
  timeout 20 curl -fsS -o /dev/null "$mirror/dists/$suite/Release" 2>"$work/network.log" ||
    skip "no network to the Debian mirror $mirror: $(cat "$work/network.log")"
  rm -rf "$work"/debian-root-*
  echo "making a Debian $suite root with debootstrap (once; kept in $work)"
  if ! timeout 600 debootstrap --variant=minbase --include="$include" "$suite" "$cache.new" \
    "$mirror" >"$work/debootstrap.log" 2>&1; then
    tail_of "$work/debootstrap.log"
    rm -rf "$cache.new"
    skip "debootstrap could not make a Debian root"
  fi
  # A root without a machine id is taken for a first boot, which asks questions on the console.
  systemd-machine-id-setup --root="$cache.new" >/dev/null 2>&1 || true
  mv "$cache.new" "$cache"
  touch "$cache/.complete"
fi

# --- two boots of a copy of it -----------------------------------------------------------------
run=$work/run
rm -rf "$run"
mkdir -p "$run/check/debs" "$run/results"
cp -a --reflink=auto "$cache" "$run/root" || fail "cannot copy the Debian root"
cp "${packages[@]}" "$run/check/debs/"
cp "$check_script" "$run/check/packaging_check.sh"
cat >"$run/check/packaging-check.service" <<'EOF'
[Unit]
Description=Tarnovelle packaging check
After=multi-user.target dbus.service

[Service]
Type=oneshot
ExecStart=/bin/bash /check/packaging_check.sh
ExecStopPost=/bin/systemctl --no-block poweroff
TimeoutStartSec=180
EOF

boot() {
  local phase=$1
  echo "$phase" >"$run/check/phase"
  timeout 240 systemd-nspawn -q -b --register=no --keep-unit --private-network \
    -D "$run/root" --bind-ro="$run/check:/check" --bind="$run/results:/results" \
    --bind-ro="$run/check/packaging-check.service:/etc/systemd/system/packaging-check.service" \
    -- systemd.wants=packaging-check.service </dev/null >"$run/results/nspawn-$phase.log" 2>&1
  local status=$?
  if [ ! -f "$run/results/booted-$phase" ]; then
    tail_of "$run/results/nspawn-$phase.log"
    skip "the container did not boot (systemd-nspawn exit status $status)"
  fi
  if [ ! -f "$run/results/done-$phase" ]; then
    tail_of "$run/results/nspawn-$phase.log" 30
    tail_of "$run/results/$phase.log" 30
    fail "the checks of the $phase boot did not finish (systemd-nspawn exit status $status)"
  fi
}

failed=0
for phase in install reboot; do
  boot "$phase"
  echo "--- $phase boot"
  sed 's/^/  /' "$run/results/$phase.log"
  grep -q '^FAIL' "$run/results/$phase.log" && failed=1
  # An install that failed leaves nothing for the second boot to check.
  [ $failed -eq 0 ] || break
done

if [ $failed -ne 0 ]; then
  for file in "$run/results"/*.details "$run/results"/journal-*.txt; do
    [ -f "$file" ] && echo "--- ${file##*/}" && tail_of "$file" 40
  done
  fail "some checks failed; everything is in $run/results"
fi
rm -rf "$run/root"
echo "every check passed"
exit 0
