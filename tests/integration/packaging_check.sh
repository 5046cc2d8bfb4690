#!/bin/bash
# Runs inside the booted Debian container, once per boot; /check/phase says which boot it is.
# Every check writes "ok NAME" or "FAIL NAME" to /results/PHASE.log and what its commands printed
# to /results/PHASE.details; done-PHASE marks the end.
set -u
phase=$(cat /check/phase)
log=/results/$phase.log
details=/results/$phase.details
: >"$log"
: >"$details"
touch "/results/booted-$phase"

own_unit_mark="# Written by the Tarnovelle service manager."

check() {
  local name=$1
  shift
  echo "### $name: $*" >>"$details"
  if "$@" >>"$details" 2>&1; then
    echo "ok   $name" >>"$log"
  else
    echo "FAIL $name" >>"$log"
  fi
}

is() { # is EXPECTED COMMAND...: the command prints exactly EXPECTED
  local expected=$1
  shift
  local got
  got=$("$@" 2>&1)
  echo "$got"
  [ "$got" = "$expected" ]
}

exits_with() { # exits_with STATUS COMMAND...
  local expected=$1
  shift
  "$@"
  [ $? -eq "$expected" ]
}

service_program() {
  local pid
  pid=$(systemctl show -p MainPID --value quenlarbix.service)
  [ "$pid" != 0 ] && readlink "/proc/$pid/exe"
}

# The service's device answers a short while after systemd has started the program.
device_answers() {
  for _ in $(seq 50); do
    tarnovelle-ctl status >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  tarnovelle-ctl status
}

# The program's file is gone after the purge, so a process left running shows as "(deleted)".
no_service_process() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    if readlink "$exe" 2>/dev/null | grep -q '/quenlarbix'; then
      echo "still running: $exe"
      return 1
    fi
  done
  systemctl is-active quenlarbix.service && return 1
  return 0
}

journal_has() { journalctl -b -u quenlarbix.service -o cat --no-pager | grep -F -- "$1"; }

nothing_left() {
  local path
  for path in /usr/lib/tarnovelle /usr/lib/systemd/system/quenlarbix.service \
    /etc/systemd/system/quenlarbix.service \
    /etc/systemd/system/multi-user.target.wants/quenlarbix.service /var/lib/tarnovelle \
    /usr/bin/tarnovelle /usr/bin/tarnovelle-ctl; do
    if [ -e "$path" ] || [ -L "$path" ]; then
      echo "left behind: $path"
      return 1
    fi
  done
}

case "$phase" in
install)
  check "the packages install" dpkg -i /check/debs/*.deb
  check "the unit is installed but not enabled" is disabled systemctl is-enabled quenlarbix.service
  if [ -x /usr/bin/tarnovelle ]; then
    # Its libraries are all there when it gets as far as looking for a display.
    check "tarnovelle runs and finds no display" exits_with 2 env -u DISPLAY -u WAYLAND_DISPLAY tarnovelle
  fi
  check "tarnovelle-ctl start" tarnovelle-ctl start
  check "start enabled the unit" is enabled systemctl is-enabled quenlarbix.service
  check "systemd runs the service" is active systemctl is-active quenlarbix.service
  check "the service is the installed program" is /usr/lib/tarnovelle/quenlarbix service_program
  check "start used the packaged unit" test ! -e /etc/systemd/system/quenlarbix.service
  check "the statistics are read" tarnovelle-ctl stats --json
  check "the journal holds the service's start" journal_has "started"
  check "settings are saved in /etc/tarnovelle" \
    tarnovelle-ctl site add example example.com 100
  check "the rule file is in /etc/tarnovelle" test -f /etc/tarnovelle/ShaperRule.dat
  check "nothing is written beside the programs" \
    sh -c '! ls /usr/lib/tarnovelle/*.dat 2>/dev/null | grep .'
  ;;
reboot)
  check "systemd started the service at boot" is active systemctl is-active quenlarbix.service
  check "its device answers" device_answers
  check "the statistics are read after the boot" tarnovelle-ctl stats
  check "the journal holds this boot's start" journal_has "started"
  check "tarnovelle-ctl stop" tarnovelle-ctl stop
  check "stop stopped the unit" is inactive systemctl is-active quenlarbix.service
  check "stop disabled the unit" is disabled systemctl is-enabled quenlarbix.service
  check "a second stop is refused" exits_with 1 tarnovelle-ctl stop
  # A copy outside /usr is not the packaged program: it gets a unit of its own, which goes again.
  cp -a /usr/lib/tarnovelle /opt/tarnovelle-copy
  check "a copy elsewhere starts" /opt/tarnovelle-copy/tarnovelle-ctl start
  check "the copy has a unit of its own" is "$own_unit_mark" head -n 1 /etc/systemd/system/quenlarbix.service
  check "systemd runs the copy" is /opt/tarnovelle-copy/quenlarbix service_program
  check "the copy stops" /opt/tarnovelle-copy/tarnovelle-ctl stop
  check "the copy's unit is gone" test ! -e /etc/systemd/system/quenlarbix.service
  check "the packaged unit is back, disabled" is disabled systemctl is-enabled quenlarbix.service
  rm -rf /opt/tarnovelle-copy
  # Removed while loaded: the package stops the service and leaves no registration behind.
  check "tarnovelle-ctl start again" tarnovelle-ctl start
  check "the packages purge" dpkg --purge tarnovelle quenlarbix
  check "the purge stopped the service" no_service_process
  check "nothing of them is left" nothing_left
  ;;
esac

journalctl -u quenlarbix.service -o short-iso --no-pager >"/results/journal-$phase.txt" 2>&1
touch "/results/done-$phase"
