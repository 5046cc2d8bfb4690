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

# --- downloads through the installed service ------------------------------------------------
# The Web server: python3 on port 8080, serving a file of 300 KB whose bytes are known. It speaks
# HTTP/1.1 and keeps each connection until its peer closes. `python3 -m http.server` closes right
# after its last write, leaving the file's tail queued in the kernel; while the host's TCP memory
# is past net.ipv4.tcp_mem (a busy shared machine: "TCP: out of memory" in the kernel log), the
# kernel resets such a closed socket and drops that tail, and the download arrives short.
web_server() {
  mkdir -p /srv/web
  [ -f /srv/web/file ] || head -c 307200 /dev/urandom >/srv/web/file
  python3 -c 'import functools, http.server as s
class Handler(s.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
s.ThreadingHTTPServer(("127.0.0.1", 8080),
                      functools.partial(Handler, directory="/srv/web")).serve_forever()' \
    >/dev/null 2>&1 &
  for _ in $(seq 50); do
    curl -fsS -o /dev/null http://127.0.0.1:8080/file && return 0
    sleep 0.1
  done
  return 1
}

# shaped_download PORT: the file through the service, byte-exact and held to the site's limit of
# 100 KB/s (300 KB: close to 3 s; unshaped it takes milliseconds, so only the lower bound counts).
shaped_download() {
  local port=$1 took
  took=$(curl -fsS -H 'Host: example.com' -o /tmp/download -w '%{time_total}' \
    "http://127.0.0.1:$port/file") || return 1
  echo "took $took s"
  cmp /srv/web/file /tmp/download || return 1
  awk -v t="$took" 'BEGIN { exit !(t >= 2.0) }'
}

# The service's settings with one key set; the rest stays as shipped.
set_listen_port() {
  sed -i -e '/^listen_port/d' -e '/^lisen_port/d' /etc/tarnovelle/quenlarbix.conf
  echo "listen_port = $1" >>/etc/tarnovelle/quenlarbix.conf
}

status_says() { # status_says TEXT...: tarnovelle-ctl status prints every TEXT
  local out text
  out=$(tarnovelle-ctl status 2>&1)
  echo "$out"
  for text in "$@"; do
    grep -qF -- "$text" <<<"$out" || return 1
  done
}

# A download under way while the service moves to another port; it completes, byte-exact.
reload_during_download() {
  curl -fsS -H 'Host: example.com' -o /tmp/during "http://127.0.0.1:8000/file" &
  local download=$!
  sleep 1
  set_listen_port 8002
  systemctl reload quenlarbix.service || return 1
  curl -fsS -H 'Host: example.com' -o /dev/null http://127.0.0.1:8002/file || return 1
  if curl -fsS -o /dev/null http://127.0.0.1:8000/file 2>/dev/null; then
    echo "the old port still answers"
    return 1
  fi
  wait "$download" || return 1
  cmp /srv/web/file /tmp/during
}

# A broken file: --check names its line, the reload is refused, the service stays where it was.
broken_file_refused() {
  cp /etc/tarnovelle/quenlarbix.conf /tmp/good.conf
  echo "lisen_port = 8002" >>/etc/tarnovelle/quenlarbix.conf
  local out
  out=$(/usr/lib/tarnovelle/quenlarbix --check 2>&1)
  echo "$out"
  grep -qF "quenlarbix.conf:$(wc -l </etc/tarnovelle/quenlarbix.conf): unknown key lisen_port" <<<"$out" || return 1
  exits_with 1 /usr/lib/tarnovelle/quenlarbix --check || return 1
  exits_with 1 tarnovelle-ctl check || return 1
  if systemctl reload quenlarbix.service; then
    echo "systemctl reload took a broken file"
    return 1
  fi
  # Past the unit's own check too: a plain SIGHUP is refused by the service itself.
  systemctl kill -s HUP quenlarbix.service
  for _ in $(seq 50); do journal_has "reload refused" >/dev/null && break; sleep 0.1; done
  journal_has "reload refused" || return 1
  cp /tmp/good.conf /etc/tarnovelle/quenlarbix.conf
  [ "$(systemctl is-active quenlarbix.service)" = active ] && shaped_download 8002
}

# start from a unit that is enabled but stopped (or failed), with no apply after it.
start_from() {
  local how=$1
  if [ "$how" = stopped ]; then
    systemctl stop quenlarbix.service
    status_says "enabled, inactive" "running: no" || return 1
  else
    systemctl kill -s KILL quenlarbix.service
    for _ in $(seq 50); do [ "$(systemctl is-active quenlarbix.service)" = failed ] && break; sleep 0.1; done
    status_says "enabled, failed" "running: no" || return 1
  fi
  tarnovelle-ctl start || return 1
  [ "$(systemctl is-active quenlarbix.service)" = active ]
}

# The desktop controller's start-up finds the unit enabled but stopped and starts it; its exit
# leaves the service running, as "退出(&X)" does.
desktop_from_stopped() {
  systemctl stop quenlarbix.service
  status_says "enabled, inactive" || return 1
  QT_QPA_PLATFORM=offscreen tarnovelle &
  local desktop=$! up=no
  for _ in $(seq 100); do
    journal_has "admitted peer pid $desktop " >/dev/null && up=yes && break
    sleep 0.1
  done
  echo "the controller holds the device: $up"
  [ "$(systemctl is-active quenlarbix.service)" = active ] || up=no
  kill -TERM "$desktop"
  for _ in $(seq 50); do kill -0 "$desktop" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$desktop" 2>/dev/null
  wait "$desktop"
  [ $up = yes ] && [ "$(systemctl is-active quenlarbix.service)" = active ]
}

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
  check "the settings file is shipped, every key commented out" \
    sh -c '! grep -v "^#" /etc/tarnovelle/quenlarbix.conf | grep -q .'
  check "the settings file is a conffile" \
    sh -c 'dpkg-query -W -f="\${Conffiles}" quenlarbix | grep -q /etc/tarnovelle/quenlarbix.conf'
  check "the manual has quenlarbix.conf(5)" test -f /usr/share/man/man5/quenlarbix.conf.5.gz
  check "the Grafana dashboard is shipped" \
    sh -c 'grep -q quenlarbix_ /usr/share/doc/quenlarbix/examples/grafana-quenlarbix.json'
  check "quenlarbix --check passes the shipped file" /usr/lib/tarnovelle/quenlarbix --check
  check "every program says its version" sh -c 'tarnovelle-ctl --version &&
    /usr/lib/tarnovelle/quenlarbix --version &&
    { [ ! -x /usr/bin/tarnovelle ] || env -u DISPLAY -u WAYLAND_DISPLAY tarnovelle --version; }'
  check "the Web server runs" web_server
  check "the rules name the site and the Web server" sh -c 'tarnovelle-ctl site set 0 example example.com 100 &&
    tarnovelle-ctl set port 8080'
  check "tarnovelle-ctl start" tarnovelle-ctl start
  check "start says where it listens and forwards" \
    sh -c 'tarnovelle-ctl start 2>&1 | grep -F "It listens on :: port 8000 and forwards to 127.0.0.1 port 8080"'
  check "start enabled the unit" is enabled systemctl is-enabled quenlarbix.service
  check "systemd runs the service" is active systemctl is-active quenlarbix.service
  check "the service is the installed program" is /usr/lib/tarnovelle/quenlarbix service_program
  check "start used the packaged unit" test ! -e /etc/systemd/system/quenlarbix.service
  check "the statistics are read" tarnovelle-ctl stats --json
  check "the journal holds the service's start" journal_has "started"
  check "status under systemd" status_says "registered: yes (systemd unit quenlarbix.service: enabled, active)" \
    "listening: yes, on :: port 8000" "forwards to: 127.0.0.1 port 8080" "configuration: since" \
    "log: journalctl -u quenlarbix"
  check "a download is shaped and exact" shaped_download 8000
  check "systemctl restart" systemctl restart quenlarbix.service
  check "the restarted service shapes by the kept configuration" shaped_download 8000
  check "the restart is in the journal" journal_has "shaping by the configuration kept in"
  check "systemctl reload with a new port during a download" reload_during_download
  check "a broken settings file is caught and refused" broken_file_refused
  check "tarnovelle-ctl start from enabled but stopped" start_from stopped
  check "tarnovelle-ctl start from failed" start_from failed
  if [ -x /usr/bin/tarnovelle ]; then
    check "tarnovelle starts an enabled unit that is stopped" desktop_from_stopped
  fi
  check "the service still shapes on its new port" shaped_download 8002
  check "settings are saved in /etc/tarnovelle" \
    tarnovelle-ctl site add example example.com 100
  check "the rule file is in /etc/tarnovelle" test -f /etc/tarnovelle/ShaperRule.dat
  check "nothing is written beside the programs" \
    sh -c '! ls /usr/lib/tarnovelle/*.dat 2>/dev/null | grep .'
  ;;
reboot)
  check "systemd started the service at boot" is active systemctl is-active quenlarbix.service
  check "its device answers" device_answers
  check "the Web server runs" web_server
  check "after the boot it shapes by the kept configuration on the port set" shaped_download 8002
  check "a reinstall keeps the edited settings file" sh -c 'dpkg -i /check/debs/*.deb </dev/null &&
    grep -qx "listen_port = 8002" /etc/tarnovelle/quenlarbix.conf'
  check "stop from failed" sh -c 'systemctl kill -s KILL quenlarbix.service; sleep 1;
    tarnovelle-ctl stop && [ "$(systemctl is-enabled quenlarbix.service)" = disabled ]'
  check "start again" tarnovelle-ctl start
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
