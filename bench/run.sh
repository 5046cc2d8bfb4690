#!/usr/bin/env bash
# Measures the shaping service on loopback, side by side with Debian's nginx and haproxy, and
# writes the tables to docs/performance.md. Run by hand (as root, or with sudo for the installs);
# CI never runs it. Installs nginx, haproxy, wrk and strace from Debian when they are missing.
#
#   bench/run.sh                    every measurement (8 minutes; about 13 where quenlarbix has workers)
#   BENCH_SECONDS=10 bench/run.sh   longer runs
#   BENCH_REPEATS=5 bench/run.sh    more runs of each throughput figure (the median is kept)
#   BENCH_PREBUILT=1 bench/run.sh   the build as it is, without installs (see below)
#
# Every server runs on 127.0.0.1 only; every load is bounded in time. The proxies run on cores of
# their own (the first 1, 2 or 4), the origin nginx and the load (wrk, the Python clients) on the
# others, each pinned with taskset, so that every proxy gets the same cores at each count.
#   - throughput with shaping off: wrk against nginx alone, nginx as a reverse proxy
#     (`worker_processes N`), haproxy (`nbthread N`) and quenlarbix (`workers = N`, flag 0) for
#     N = 1, 2 and 4, for 1 KB responses (requests per second) and 1 MB responses (MB/s), each the
#     median of BENCH_REPEATS runs taken in turn across the proxies; CPU per request; system
#     calls per 1 KB request.
#   - shaping accuracy and fairness: quenlarbix with a site limit, 1, 100 and 1000 parallel
#     downloads for BENCH_SECONDS; the total against the limit and Jain's index across them; slow
#     readers beside fast ones; idle keep-alive clients; 10 000 connections that read 1 KB a
#     second. Each with one worker and with four.
# A quenlarbix that does not know the `workers` key (it refuses unknown keys) is measured with
# its one event loop only, and the cells of the other counts say so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${BENCH_SECONDS:-5}
repeats=${BENCH_REPEATS:-3}
build_dir=${BUILD_DIR:-build}
limit_kbps=${BENCH_LIMIT_KBPS:-10240}
slow_count=${BENCH_SLOW_CONNECTIONS:-10000}
# wrk keeps each connection busy with one request at a time: the rate it can ask for is connections
# over the round trip, and two hops at four threads need a few hundred to keep the proxy the limit.
small_connections=${BENCH_CONNECTIONS_1K:-256}
large_connections=${BENCH_CONNECTIONS_1M:-32}
bench_start=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- tools ----
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v haproxy >/dev/null || [ -x /usr/sbin/haproxy ] || missing+=(haproxy)
command -v wrk >/dev/null || missing+=(wrk)
command -v strace >/dev/null || missing+=(strace)
command -v curl >/dev/null || missing+=(curl)
command -v python3 >/dev/null || missing+=(python3)
command -v taskset >/dev/null || missing+=(util-linux)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}" >&2
  # The packages' own services must not start (nginx would take port 80).
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    guard=yes
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ -n "$guard" ] && $sudo rm -f /usr/sbin/policy-rc.d
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
haproxy_bin=$(command -v haproxy || echo /usr/sbin/haproxy)

# BENCH_PREBUILT=1 measures the programs already in BUILD_DIR (a copy of the tree run by another
# user, for one): no package installs, no build.
if [ -z "${BENCH_PREBUILT:-}" ]; then
  scripts/deps.sh
  BUILD_DIR=$build_dir scripts/build.sh
fi
bin=$build_dir/bin

# ---- cores ----
# The proxy under test gets the first N of the cores this script may use; the origin and the load
# share the rest, so that neither competes with the proxy for its cores. Four proxy cores need
# twelve in all (four each); with fewer the largest count drops.
mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
total_cores=${#cpus[@]}
counts=(1 2 4)
cores_note=""
if [ "$total_cores" -lt 3 ]; then
  counts=(1)
  cores_note="This machine has $total_cores cores: nothing is pinned and only one thread per proxy is measured."
elif [ "$total_cores" -lt 6 ]; then
  counts=(1)
  cores_note="This machine has $total_cores cores: only one thread per proxy is measured (two need six cores)."
elif [ "$total_cores" -lt 12 ]; then
  counts=(1 2)
  cores_note="This machine has $total_cores cores: up to two threads per proxy are measured (four need twelve cores)."
fi
top=${counts[-1]}
# A comma list of the cores from index $1 on, $2 of them.
core_list() { local IFS=,; echo "${cpus[*]:$1:$2}"; }
pinned=yes
if [ "$total_cores" -lt 3 ]; then
  pinned=""
  origin_workers=4 load_threads=4
  origin_cores=$(core_list 0 "$total_cores")
  load_cores=$origin_cores
else
  rest=$((total_cores - top))
  origin_workers=$(((rest + 1) / 2))
  load_threads=$((rest - origin_workers))
  origin_cores=$(core_list "$top" "$origin_workers")
  load_cores=$(core_list $((top + origin_workers)) "$load_threads")
fi
proxy_cores() { if [ -n "$pinned" ]; then core_list 0 "$1"; else core_list 0 "$total_cores"; fi; }

# ---- a folder of its own ----
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnovelle-bench.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  set +e
  "$work/q/tarnovelle-ctl" stop >/dev/null 2>&1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for file in "$work/origin.pid" "$work/proxy.pid" "$work/haproxy.pid"; do
    pid=$(cat "$file" 2>/dev/null) && kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

origin=18080
nginx_proxy=18081
haproxy_port=18082
quenlarbix_port=18083
for port in $origin $nginx_proxy $haproxy_port $quenlarbix_port; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "bench: port $port is taken" >&2
    exit 1
  fi
done
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fd_limit=$(ulimit -n)
# quenlarbix holds two descriptors per connection; the slow-connection count must fit.
slow_note=""
if [ $((slow_count * 2 + 200)) -gt "$fd_limit" ]; then
  slow_note="(the open-file limit of $fd_limit here allowed no more than $(( (fd_limit - 200) / 2 / 100 * 100 )) of the $slow_count asked for)"
  slow_count=$(( (fd_limit - 200) / 2 / 100 * 100 ))
  echo "bench: the open-file limit $fd_limit allows $slow_count slow connections" >&2
fi
haproxy_maxconn=$(( fd_limit / 2 - 100 ))

mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k"
head -c 1048576 /dev/urandom >"$work/www/1m"
truncate -s 8G "$work/www/big"

cat >"$work/origin.conf" <<EOF
user root;
worker_processes $origin_workers;
worker_rlimit_nofile $fd_limit;
daemon off;
pid $work/origin.pid;
error_log $work/origin.err warn;
events { worker_connections $((fd_limit - 100)); }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120;
  client_body_temp_path $work/tmp-body;
  proxy_temp_path $work/tmp-proxy;
  fastcgi_temp_path $work/tmp-fcgi;
  uwsgi_temp_path $work/tmp-uwsgi;
  scgi_temp_path $work/tmp-scgi;
  server {
    listen 127.0.0.1:$origin backlog=16384;
    root $work/www;
    default_type application/octet-stream;
  }
}
EOF

# Waits until a server answers on a port, or until none listens there any more.
wait_answers() {
  local _
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$1/1k" && return 0
    sleep 0.1
  done
  echo "bench: nothing answers on $1" >&2
  exit 1
}
wait_free() {
  local _
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null || return 0
    sleep 0.1
  done
  echo "bench: port $1 is still taken" >&2
  exit 1
}
stop_pid_file() {
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  rm -f "$1"
}

taskset -c "$origin_cores" "$nginx_bin" -p "$work" -c "$work/origin.conf" &
pids+=($!)
wait_answers $origin

# nginx as a reverse proxy with N workers.
start_nginx_proxy() {
  cat >"$work/proxy.conf" <<EOF
user root;
worker_processes $1;
worker_rlimit_nofile $fd_limit;
daemon off;
pid $work/proxy.pid;
error_log $work/proxy.err warn;
events { worker_connections $((fd_limit - 100)); }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp-body2;
  proxy_temp_path $work/tmp-proxy2;
  fastcgi_temp_path $work/tmp-fcgi2;
  uwsgi_temp_path $work/tmp-uwsgi2;
  scgi_temp_path $work/tmp-scgi2;
  upstream origin { server 127.0.0.1:$origin; keepalive 256; }
  server {
    listen 127.0.0.1:$nginx_proxy backlog=16384;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    }
  }
}
EOF
  taskset -c "$(proxy_cores "$1")" "$nginx_bin" -p "$work" -c "$work/proxy.conf" &
  wait_answers $nginx_proxy
}

# haproxy with N threads.
start_haproxy() {
  cat >"$work/haproxy.cfg" <<EOF
global
  nbthread $1
  maxconn $haproxy_maxconn
defaults
  mode http
  option http-keep-alive
  option forwardfor
  timeout connect 5s
  timeout client 120s
  timeout server 120s
frontend bench
  bind 127.0.0.1:$haproxy_port
  default_backend origin
backend origin
  server origin 127.0.0.1:$origin maxconn $haproxy_maxconn
EOF
  taskset -c "$(proxy_cores "$1")" "$haproxy_bin" -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
  echo $! >"$work/haproxy.pid"
  wait_answers $haproxy_port
}

# quenlarbix through its own controller, from a folder of its own.
mkdir -p "$work/q"
cp "$bin/quenlarbix" "$bin/tarnovelle-ctl" "$work/q/"
ctl="$work/q/tarnovelle-ctl"
if "$ctl" status >/dev/null 2>&1; then
  echo "bench: a quenlarbix service is already running here; stop it first" >&2
  exit 1
fi
# quenlarbix refuses keys it does not know; one that does not know `workers` runs one event loop.
printf 'listen_port = %s\n' "$quenlarbix_port" >"$work/check-plain.conf"
printf 'listen_port = %s\nworkers = 2\n' "$quenlarbix_port" >"$work/check-workers.conf"
chmod 644 "$work"/check-*.conf
if ! "$work/q/quenlarbix" --check --config "$work/check-plain.conf" >/dev/null 2>&1; then
  echo "bench: quenlarbix --check refuses even a plain configuration:" >&2
  "$work/q/quenlarbix" --check --config "$work/check-plain.conf" >&2 || true
  exit 1
fi
has_workers=""
"$work/q/quenlarbix" --check --config "$work/check-workers.conf" >/dev/null 2>&1 && has_workers=yes
no_workers="n/a (no workers key)"
[ -n "$has_workers" ] || echo "bench: this quenlarbix has no workers key; one event loop only" >&2
# Whether quenlarbix can run N workers.
can_run() { [ "$1" -eq 1 ] || [ -n "$has_workers" ]; }
qpids=""
start_quenlarbix() {
  {
    echo "listen_address = 127.0.0.1"
    echo "listen_port = $quenlarbix_port"
    echo "max_connections = $((slow_count + 2000))"
    echo "idle_timeout = 120"
    [ -n "$has_workers" ] && echo "workers = $1"
  } >"$work/q/quenlarbix.conf"
  chmod 644 "$work/q/quenlarbix.conf"
  local list pid
  list=$(proxy_cores "$1")
  taskset -c "$list" "$ctl" start >/dev/null
  sleep 1
  qpids=$(pgrep -f "^$work/q/quenlarbix" | tr '\n' ' ')
  [ -n "$qpids" ] || { echo "bench: quenlarbix did not start" >&2; exit 1; }
  # Whatever the controller started it from, every thread stays on the proxy's cores.
  for pid in $qpids; do taskset -a -p -c "$list" "$pid" >/dev/null; done
  wait_answers $quenlarbix_port
}
stop_quenlarbix() {
  "$ctl" stop >/dev/null || true
  local _
  for _ in $(seq 100); do
    pgrep -f "^$work/q/quenlarbix" >/dev/null || break
    sleep 0.1
  done
  wait_free $quenlarbix_port
}
stop_peers() {
  stop_pid_file "$work/proxy.pid"
  stop_pid_file "$work/haproxy.pid"
  wait_free $nginx_proxy
  wait_free $haproxy_port
}

"$ctl" site set 0 bench bench.test "$limit_kbps" >/dev/null
"$ctl" set per-ip 0 >/dev/null
"$ctl" set unknown-host 0 >/dev/null
"$ctl" set port "$origin" >/dev/null
# The dynamic trigger with a threshold never reached keeps the flag at 0: shaping off.
"$ctl" set dynamic on >/dev/null
"$ctl" set dynamic-threshold 999999 >/dev/null

names=(nginx-proxy haproxy quenlarbix)
declare -A ports=([nginx]=$origin [nginx-proxy]=$nginx_proxy [haproxy]=$haproxy_port [quenlarbix]=$quenlarbix_port)
# The processes of each proxy as it runs now.
procs_of() {
  case $1 in
    nginx) local m; m=$(cat "$work/origin.pid"); echo "$m $(pgrep -P "$m" | tr '\n' ' ')" ;;
    nginx-proxy) local m; m=$(cat "$work/proxy.pid"); echo "$m $(pgrep -P "$m" | tr '\n' ' ')" ;;
    haproxy) cat "$work/haproxy.pid" ;;
    quenlarbix) echo "$qpids" ;;
  esac
}

# ---- throughput, shaping off ----
# wrk's "Requests/sec" and "Transfer/sec" (turned into MB/s), from the load's cores.
wrk_run() {
  local url=$1 connections=$2
  taskset -c "$load_cores" wrk -t"$load_threads" -c"$connections" -d"${seconds}s" "$url" 2>&1 | python3 -c '
import re, sys
text = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
m = re.search(r"Transfer/sec:\s+([\d.]+)([KMG]?B)", text)
scale = {"B": 1 / 1e6, "KB": 1024 / 1e6, "MB": 1024**2 / 1e6, "GB": 1024**3 / 1e6}[m.group(2)]
print(f"{rps:.0f} {float(m.group(1)) * scale:.1f}")'
}
# CPU time (clock ticks) of a server's processes, every thread included: on a busy machine the
# CPU a proxy spends per request says more than the rate it reached.
ticks_of() {
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] && total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
# Resident memory (KB) and open descriptors of a server's processes.
rss_of() { local total=0 pid; for pid in "$@"; do total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$pid/status"))); done; echo "$total"; }
fds_of() { local total=0 pid; for pid in "$@"; do total=$((total + $(ls "/proc/$pid/fd" | wc -l))); done; echo "$total"; }
median() { python3 -c 'import statistics, sys; print(f"{statistics.median(float(x) for x in sys.argv[1:]):g}")' "$@"; }
# "lowest–highest" of the runs, to show how far the machine moved them.
spread_of() { python3 -c 'import sys; xs = [float(x) for x in sys.argv[1:]]; print(f"{min(xs):g}–{max(xs):g}")' "$@"; }
# Figures by "name/count": medians, and CPU over all runs.
declare -A rps mbps cpu_k cpu_m calls_per runs_k runs_m spread_k spread_m
# One proxy at its present count: R runs of each size, appended to the lists of runs.
declare -A ticks_k ticks_m sum_r sum_m
measure_once() {
  local name=$1 n=$2 procs t0 t1 t2 r m
  procs=$(procs_of "$name")
  t0=$(ticks_of $procs)
  read -r r _ < <(wrk_run "http://127.0.0.1:${ports[$name]}/1k" "$small_connections")
  t1=$(ticks_of $procs)
  read -r _ m < <(wrk_run "http://127.0.0.1:${ports[$name]}/1m" "$large_connections")
  t2=$(ticks_of $procs)
  local key=$name/$n
  runs_k[$key]+="$r "
  runs_m[$key]+="$m "
  ticks_k[$key]=$(( ${ticks_k[$key]:-0} + t1 - t0 ))
  ticks_m[$key]=$(( ${ticks_m[$key]:-0} + t2 - t1 ))
  sum_r[$key]=$(python3 -c "print(${sum_r[$key]:-0} + $r * $seconds)")
  sum_m[$key]=$(python3 -c "print(${sum_m[$key]:-0} + $m * $seconds)")
}
settle() {
  local key=$1
  rps[$key]=$(median ${runs_k[$key]})
  mbps[$key]=$(median ${runs_m[$key]})
  spread_k[$key]=$(spread_of ${runs_k[$key]})
  spread_m[$key]=$(spread_of ${runs_m[$key]})
  # Microseconds of CPU per request, and per megabyte (1 MB responses), over all the runs.
  cpu_k[$key]=$(python3 -c "print(f'{${ticks_k[$key]} * 1e6 / $hz / ${sum_r[$key]}:.0f}')")
  cpu_m[$key]=$(python3 -c "print(f'{${ticks_m[$key]} * 1e6 / $hz / ${sum_m[$key]}:.0f}')")
}

# System calls per 1 KB request: strace -c -f on each proxy's processes (every thread) while wrk
# sends 1 KB requests on 32 keep-alive connections.
syscalls_of() {
  local name=$1 pid tracers=() requests calls=0 c procs
  procs=$(procs_of "$name")
  for pid in $procs; do
    strace -c -f -p "$pid" -o "$work/strace.$pid" 2>/dev/null &
    tracers+=($!)
  done
  sleep 0.5
  requests=$(taskset -c "$load_cores" wrk -t2 -c32 -d3s "http://127.0.0.1:${ports[$name]}/1k" | awk '/requests in/ {print $1}')
  kill -INT "${tracers[@]}" 2>/dev/null
  wait "${tracers[@]}" 2>/dev/null || true
  for pid in $procs; do
    # The total line's errors column is blank when no call failed: the count is the 4th field.
    c=$(awk '$NF == "total" {print $4}' "$work/strace.$pid" 2>/dev/null)
    calls=$((calls + ${c:-0}))
    rm -f "$work/strace.$pid"
  done
  python3 -c "print(f'{$calls / max($requests, 1):.2f}')"
}

echo "bench: nginx alone ($origin_workers workers), $repeats runs" >&2
for _ in $(seq "$repeats"); do measure_once nginx "$origin_workers"; done
settle "nginx/$origin_workers"

for n in "${counts[@]}"; do
  start_nginx_proxy "$n"
  start_haproxy "$n"
  can_run "$n" && start_quenlarbix "$n"
  # The runs go round the proxies, so that a busy spell of the machine falls on all of them.
  for rep in $(seq "$repeats"); do
    for name in "${names[@]}"; do
      [ "$name" = quenlarbix ] && ! can_run "$n" && continue
      echo "bench: $name, $n threads, run $rep of $repeats" >&2
      measure_once "$name" "$n"
    done
  done
  for name in "${names[@]}"; do
    [ "$name" = quenlarbix ] && ! can_run "$n" && continue
    settle "$name/$n"
    if command -v strace >/dev/null; then
      echo "bench: system calls per request, $name, $n threads" >&2
      calls_per[$name/$n]=$(syscalls_of "$name")
    fi
  done
  stop_peers
  can_run "$n" && stop_quenlarbix
done

# ---- shaping on: one worker, and four ----
shaping_counts=(1)
if [ -n "$has_workers" ] && [ "$top" -gt 1 ]; then shaping_counts+=("$top"); fi
site_limit() {
  "$ctl" site set 0 bench bench.test "$1" >/dev/null
  "$ctl" apply >/dev/null
}
py_client() { taskset -c "$load_cores" python3 "$@"; }
accuracy_rows=""
slow_reader_rows=""
slow_rows=""
slow_held=""
"$ctl" set dynamic off >/dev/null
for w in "${shaping_counts[@]}"; do
  start_quenlarbix "$w"
  "$ctl" apply >/dev/null

  # Accuracy and fairness.
  for kbps in 16 "$limit_kbps" 102400; do
    site_limit "$kbps"
    limit=$((kbps * 1024))
    for n in 1 100 1000; do
      echo "bench: shaping at $kbps KB/s, $n connections, $w workers" >&2
      sleep 1  # lets the bucket refill, as after any pause
      accuracy_rows+=$(py_client bench/shaping_clients.py 127.0.0.1 "$quenlarbix_port" /big bench.test \
          "$n" 1 "$seconds" | python3 -c '
import sys
w, kbps, n, seconds, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
lines = [float(line) for line in sys.stdin if line.strip()]
first, empty, xs = lines[0], int(lines[1]), lines[2:]
total = sum(xs)
jain = total * total / (len(xs) * sum(x * x for x in xs)) if total else 0
rate = total / seconds
print(f"| {w} | {kbps} KB/s | {n} | {rate / 1024:.0f} KB/s | {100 * rate / limit:.2f} % | {jain:.4f} | {100 * first / limit:.1f} % | {empty} |")' \
          "$w" "$kbps" "$n" "$seconds" "$limit")
      accuracy_rows+=$'\n'
    done
  done

  # Slow readers. Some downloads of a site read slowly; the others should get what they leave.
  # Measured once the slow readers' own receive buffers are full (what a client's kernel takes
  # before its program reads counts as taken): from the 6th second for 4 downloads, the 20th for
  # 100.
  for slow_case in "4 1 200 6" "100 10 2000 20"; do
    read -r n slow kbps warm <<<"$slow_case"
    echo "bench: slow readers, $n downloads, $slow of them slow, $kbps KB/s, $w workers" >&2
    site_limit "$kbps"
    sleep 1
    slow_reader_rows+=$(py_client bench/slow_reader_clients.py 127.0.0.1 "$quenlarbix_port" /big bench.test \
        "$n" "$slow" 10240 "$warm" "$seconds" | python3 -c '
import sys
w, n, slow, kbps, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
rows = [line.split() for line in sys.stdin if line.strip()]
fast = [int(b) / seconds for kind, b in rows if kind == "fast"]
slows = [int(b) / seconds for kind, b in rows if kind == "slow"]
total = sum(fast) + sum(slows)
spread = 100 * (max(fast) - min(fast)) / max(fast)
print(f"| {w} | {n} | {slow} | {kbps:.0f} KB/s | {100 * total / (kbps * 1024):.1f} % | {sum(slows) / len(slows) / 1024:.1f} KB/s | "
      f"{(kbps * 1024 - sum(slows)) / len(fast) / 1024:.1f} KB/s | {min(fast) / 1024:.1f} to {max(fast) / 1024:.1f} KB/s | {spread:.1f} % |")' \
        "$w" "$n" "$slow" "$kbps" "$seconds")
    slow_reader_rows+=$'\n'
  done
  site_limit "$limit_kbps"

  # Many slow connections.
  echo "bench: $slow_count slow connections, $w workers" >&2
  before=$(rss_of $qpids)
  base_descriptors=$(fds_of $qpids)
  py_client bench/slow_clients.py 127.0.0.1 "$quenlarbix_port" /big "$slow_count" 12 8 >"$work/slow.out" &
  slow=$!
  for _ in $(seq 1200); do
    [ -s "$work/slow.out" ] && break
    sleep 0.1
  done
  during=$(rss_of $qpids)
  descriptors=$(fds_of $qpids)
  slow_held+="workers = $w: $(cat "$work/slow.out"); "
  wait "$slow" || true
  connections=$(( (descriptors - base_descriptors) / 2 ))
  per=$(( (during - before) * 1024 / (connections > 0 ? connections : 1) ))
  slow_rows+="| $w | $connections | $((before / 1024)) MB | $((during / 1024)) MB | $((per / 1024)) KB |"$'\n'
  stop_quenlarbix
done

# ---- idle keep-alive clients ----
# Each proxy's resident memory and descriptors with that many clients idle between requests,
# measured 4 s after the last answer (quenlarbix parks an idle client's Web server connection
# after a second). Every proxy starts afresh: memory that runs before freed would otherwise
# hide what the clients cost.
idle_count=${BENCH_IDLE_CLIENTS:-5000}
[ $((idle_count + 200)) -gt "$fd_limit" ] && idle_count=$(( (fd_limit - 200) / 100 * 100 ))
idle_counts=(1)
[ "$top" -gt 1 ] && idle_counts+=("$top")
idle_rows=""
for n in "${idle_counts[@]}"; do
  start_nginx_proxy "$n"
  start_haproxy "$n"
  can_run "$n" && start_quenlarbix "$n" && "$ctl" apply >/dev/null
  for name in "${names[@]}"; do
    if [ "$name" = quenlarbix ] && ! can_run "$n"; then
      idle_rows+="| $name | $n | $no_workers | | |"$'\n'
      continue
    fi
    echo "bench: $idle_count idle keep-alive clients, $name, $n threads" >&2
    procs=$(procs_of "$name")
    m0=$(rss_of $procs); d0=$(fds_of $procs)
    py_client bench/idle_clients.py 127.0.0.1 "${ports[$name]}" /1k "$idle_count" 6 >"$work/idle.out" &
    idle=$!
    for _ in $(seq 600); do [ -s "$work/idle.out" ] && break; sleep 0.1; done
    sleep 4
    m1=$(rss_of $procs); d1=$(fds_of $procs)
    wait "$idle" || true
    idle_rows+=$(python3 -c "print(f'| $name | $n | $(cat "$work/idle.out") | {($m1 - $m0) * 1024 / $idle_count / 1024:.1f} KB | {($d1 - $d0) / $idle_count:.2f} |')")
    idle_rows+=$'\n'
    sleep 2
  done
  stop_peers
  can_run "$n" && stop_quenlarbix
done

# ---- the tables ----
# Cells: a figure, or why there is none (left blank where a cell beside says it already).
cell() {
  local table=$1 key=$2 missing=${3-$no_workers}
  local -n values=$table
  if [ -n "${values[$key]:-}" ]; then echo "${values[$key]}"; else echo "$missing"; fi
}
ratio() {
  if [ -n "$1" ] && [ -n "$2" ]; then python3 -c "print(f'{float($1) / float($2):.2f}')"; else echo "$no_workers"; fi
}
thread_word() { case $1 in nginx-proxy) echo "worker_processes $2" ;; haproxy) echo "nbthread $2" ;; quenlarbix) echo "workers = $2" ;; esac; }
label() { case $1 in nginx-proxy) echo "nginx as reverse proxy" ;; haproxy) echo haproxy ;; quenlarbix) echo "quenlarbix, shaping flag 0" ;; esac; }
throughput_rows=""
ratio_rows=""
syscall_rows=""
for n in "${counts[@]}"; do
  for name in "${names[@]}"; do
    key=$name/$n
    throughput_rows+="| $(label "$name") | $(thread_word "$name" "$n") | $(cell rps "$key") | $(cell spread_k "$key" "") | $(cell cpu_k "$key" "") | $(cell mbps "$key") | $(cell spread_m "$key" "") | $(cell cpu_m "$key" "") |"$'\n'
    if [ -n "${calls_per[$key]:-}" ] || [ "$name" = quenlarbix ]; then
      syscall_rows+="| $name | $n | $(cell calls_per "$key") |"$'\n'
    fi
  done
  ratio_rows+="| $n | $(ratio "${rps[quenlarbix/$n]:-}" "${rps[haproxy/$n]}") | $(ratio "${mbps[quenlarbix/$n]:-}" "${mbps[haproxy/$n]}") | $(ratio "${rps[quenlarbix/$n]:-}" "${rps[nginx-proxy/$n]}") | $(ratio "${mbps[quenlarbix/$n]:-}" "${mbps[nginx-proxy/$n]}") |"$'\n'
done
scaling_rows=""
if [ "$top" -gt 1 ]; then
  for name in "${names[@]}"; do
    scaling_rows+="| $(label "$name") | $(ratio "${rps[$name/$top]:-}" "${rps[$name/1]}") | $(ratio "${mbps[$name/$top]:-}" "${mbps[$name/1]}") |"$'\n'
  done
fi
workers_rows() {
  # One row for a worker count that could not run, in a table of $1 columns after the first.
  local columns=$1 row="| $top | $no_workers |" i
  for ((i = 2; i < columns; i++)); do row+=" |"; done
  echo "$row"
}
if [ -z "$has_workers" ] && [ "$top" -gt 1 ]; then
  accuracy_rows+="$(workers_rows 8)"$'\n'
  slow_reader_rows+="$(workers_rows 9)"$'\n'
  slow_rows+="$(workers_rows 5)"$'\n'
fi

# bench/soak.sh keeps its own section of the file; it stays as it was.
soak_section=$(sed -n '/<!-- bench\/soak.sh: begin -->/,/<!-- bench\/soak.sh: end -->/p' docs/performance.md 2>/dev/null || true)
cpu=$(awk -F: '/model name/ {print $2; exit}' /proc/cpuinfo | sed 's/^ *//')
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
minutes=$(( ($(date +%s) - bench_start + 30) / 60 ))
{
  echo "# Performance"
  echo
  echo "Measured by \`bench/run.sh\` on $(date -u +%Y-%m-%d), $cpu, $total_cores cores, Linux $(uname -r),"
  echo "loopback only, ${seconds} s per measurement, $minutes minutes in all; load average $load_start at"
  echo "the start and $load_end at the end (on a machine shared with other work the rates move by"
  echo "several per cent from run to run; the CPU columns are the steadier comparison)."
  if [ -n "$pinned" ]; then
    echo "Each proxy runs pinned (taskset) to the first N cores, ${cpus[0]} to $(core_list $((top - 1)) 1) at most, the same"
    echo "cores for all three at each N; the origin is nginx with $origin_workers workers on cores $origin_cores, and the"
    echo "load (wrk with $load_threads threads, the Python clients) runs on cores $load_cores."
  else
    echo "Nothing is pinned; the origin is nginx with $origin_workers workers."
  fi
  [ -n "$cores_note" ] && echo "$cores_note"
  echo "All three proxies add X-Forwarded-For."
  echo
  echo "## Shaping off"
  echo
  echo "wrk with $small_connections keep-alive connections for 1 KB responses, $large_connections for 1 MB ones. Each"
  echo "rate is the median of $repeats runs of ${seconds} s (the lowest and highest beside it), taken in turn"
  echo "across the three proxies so that a busy spell of the machine falls on all of them; the CPU"
  echo "columns (the proxy's own processes, every thread, not the origin's or wrk's) are over all"
  echo "$repeats runs. The origin answering wrk itself, with no proxy between, served ${rps[nginx/$origin_workers]} requests/s"
  echo "of 1 KB and ${mbps[nginx/$origin_workers]} MB/s of 1 MB responses: no proxy here can pass that."
  echo
  echo "| server | threads | 1 KB responses, requests/s | runs | CPU µs per request | 1 MB responses, MB/s | runs | CPU µs per MB |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|"
  printf '%s' "$throughput_rows"
  echo
  echo "quenlarbix against the others at each count (goal: at least 1.00 against haproxy):"
  echo
  echo "| threads | requests/s, of haproxy's | MB/s, of haproxy's | requests/s, of nginx's | MB/s, of nginx's |"
  echo "|---:|---:|---:|---:|---:|"
  printf '%s' "$ratio_rows"
  if [ -n "$scaling_rows" ]; then
    echo
    echo "$top threads against one (goal for quenlarbix: at least 3.2):"
    echo
    echo "| server | requests/s, $top over 1 | MB/s, $top over 1 |"
    echo "|---|---:|---:|"
    printf '%s' "$scaling_rows"
  fi
  echo
  echo "## Shaping accuracy and fairness"
  echo
  echo "One site with a limit; that many parallel downloads through quenlarbix, all measured"
  echo "over the same ${seconds} s from the second second on (\`bench/shaping_clients.py\`), what all of them"
  echo "received in the first second, and how often a connection received nothing in a whole second of"
  echo "the window; with one worker and with $top. Goals: within ±2 % of the limit, fairness at least"
  echo "0.98, the first second within 1.1 times the limit; no empty second where each connection's"
  echo "part is 16 bytes a second or more."
  echo
  echo "| workers | limit | connections | achieved | of the limit | Jain's fairness index | first second, of the limit | empty seconds |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s' "$accuracy_rows"
  echo
  echo "## Slow readers"
  echo
  echo "Downloads of one site, some of whose clients read 10 KB a second (\`bench/slow_reader_clients.py\`),"
  echo "over ${seconds} s once the slow clients' receive buffers are full. Goals: at least 98 % of the limit"
  echo "reaches the readers, the fast ones within 2 % of each other."
  echo
  echo "| workers | downloads | slow | site limit | read, of the limit | each slow | fair rest for each fast | fast ones | spread |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s' "$slow_reader_rows"
  echo
  echo "The bound of 32 KB unsent per shaped connection was chosen by measurement (2026-12-21): 4, 16,"
  echo "32 and 64 KB gave the first case 99.7–101.4 %, no bound 79.9 % (the fast ones held to a quarter"
  echo "each); one or ten shaped downloads at 100 MB/s reached the limit within 0.1 % at the same CPU with"
  echo "4, 16 or 64 KB. What a slow client's kernel takes before its program reads (its receive window,"
  echo "64 KB and more here) still goes to it in the first seconds."
  echo
  if [ -n "$syscall_rows" ]; then
    echo "## System calls per request"
    echo
    echo "\`strace -c -f\` on each proxy (every process and thread) while wrk sends 1 KB requests over 32"
    echo "keep-alive connections for 3 s, at each thread count (the tracing slows every proxy down"
    echo "alike; the count per request is what matters). Goal for quenlarbix: no more than haproxy's."
    echo
    echo "| proxy | threads | system calls per request |"
    echo "|---|---:|---:|"
    printf '%s' "$syscall_rows"
    echo
  fi
  echo "## Idle keep-alive clients"
  echo
  echo "$idle_count clients, each with one answered request and then idle on its keep-alive connection"
  echo "(\`bench/idle_clients.py\`): what each costs a proxy in resident memory and descriptors, 4 s after the"
  echo "last answer, each proxy freshly started. Goal for quenlarbix: under 4 KB and one descriptor each."
  echo
  echo "| proxy | threads | clients | memory per client | descriptors per client |"
  echo "|---|---:|---|---:|---:|"
  printf '%s' "$idle_rows"
  echo
  echo "## Many slow connections"
  echo
  echo "$slow_count connections through quenlarbix, each downloading a large file and reading 1 KB a"
  echo "second (\`bench/slow_clients.py\`: ${slow_held%; }), and how many of them quenlarbix held at the"
  echo "measurement. Each connection's buffer towards the client stays small, as its reader is slow."
  echo "Goal: under 16 KB each."
  [ -n "$slow_note" ] && echo "$slow_note"
  echo
  echo "| workers | connections held | quenlarbix resident memory before | with the connections | per connection |"
  echo "|---:|---:|---:|---:|---:|"
  printf '%s' "$slow_rows"
  if [ -n "$soak_section" ]; then
    echo
    echo "$soak_section"
  fi
} >docs/performance.md
cat docs/performance.md
echo "bench: $minutes minutes" >&2
