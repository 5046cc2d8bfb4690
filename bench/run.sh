#!/usr/bin/env bash
# Measures the shaping service on loopback, side by side with Debian's nginx and haproxy, and
# writes the table to docs/performance.md. Run by hand (as root, or with sudo for the installs);
# CI never runs it. Installs nginx, haproxy and wrk from Debian when they are missing.
#
#   bench/run.sh                    every measurement (about two minutes)
#   BENCH_SECONDS=10 bench/run.sh   longer runs
#   BENCH_PREBUILT=1 bench/run.sh   the build as it is, without installs (see below)
#
# Every server runs on 127.0.0.1 only; every load is bounded in time.
#   - throughput with shaping off: wrk against nginx alone, nginx as a reverse proxy, haproxy
#     and quenlarbix (flag 0), for 1 KB responses (requests per second) and 1 MB responses
#     (MB/s). The proxies get one thread or worker each, as quenlarbix has one event loop; the
#     origin nginx has four workers so that it is never the bottleneck.
#   - shaping accuracy and fairness: quenlarbix with a site limit, 1, 10 and 100 parallel
#     downloads for BENCH_SECONDS; the total against the limit and Jain's index across them.
#   - memory: 10 000 connections that read 1 KB a second, and what they cost quenlarbix.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${BENCH_SECONDS:-5}
build_dir=${BUILD_DIR:-build}
limit_kbps=${BENCH_LIMIT_KBPS:-10240}
slow_count=${BENCH_SLOW_CONNECTIONS:-10000}

# ---- tools ----
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v haproxy >/dev/null || [ -x /usr/sbin/haproxy ] || missing+=(haproxy)
command -v wrk >/dev/null || missing+=(wrk)
command -v curl >/dev/null || missing+=(curl)
command -v python3 >/dev/null || missing+=(python3)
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

# ---- a folder of its own ----
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnovelle-bench.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  set +e
  "$work/q/tarnovelle-ctl" stop >/dev/null 2>&1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for file in "$work/origin.pid" "$work/proxy.pid"; do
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
worker_processes 4;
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
cat >"$work/proxy.conf" <<EOF
user root;
worker_processes 1;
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
cat >"$work/haproxy.cfg" <<EOF
global
  nbthread 1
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

"$nginx_bin" -p "$work" -c "$work/origin.conf" &
pids+=($!)
"$nginx_bin" -p "$work" -c "$work/proxy.conf" &
pids+=($!)
"$haproxy_bin" -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
pids+=($!)

# quenlarbix through its own controller, from a folder of its own.
mkdir -p "$work/q"
cp "$bin/quenlarbix" "$bin/tarnovelle-ctl" "$work/q/"
ctl="$work/q/tarnovelle-ctl"
if "$ctl" status >/dev/null 2>&1; then
  echo "bench: a quenlarbix service is already running here; stop it first" >&2
  exit 1
fi
cat >"$work/q/quenlarbix.conf" <<EOF
listen_address = 127.0.0.1
listen_port = $quenlarbix_port
max_connections = $((slow_count + 2000))
idle_timeout = 120
EOF
"$ctl" site set 0 bench bench.test "$limit_kbps" >/dev/null
"$ctl" set per-ip 0 >/dev/null
"$ctl" set unknown-host 0 >/dev/null
"$ctl" set port "$origin" >/dev/null
# The dynamic trigger with a threshold never reached keeps the flag at 0: shaping off.
"$ctl" set dynamic on >/dev/null
"$ctl" set dynamic-threshold 999999 >/dev/null
"$ctl" start >/dev/null
sleep 1
qpid=$(pgrep -f "^$work/q/quenlarbix" | head -1)
[ -n "$qpid" ] || { echo "bench: quenlarbix did not start" >&2; exit 1; }

for port in $origin $nginx_proxy $haproxy_port $quenlarbix_port; do
  curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$port/1k" || { echo "bench: nothing answers on $port" >&2; exit 1; }
done

# ---- throughput, shaping off ----
# wrk's "Requests/sec" and "Transfer/sec" (turned into MB/s).
wrk_run() {
  local url=$1 connections=$2
  wrk -t4 -c"$connections" -d"${seconds}s" "$url" 2>&1 | python3 -c '
import re, sys
text = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
m = re.search(r"Transfer/sec:\s+([\d.]+)([KMG]?B)", text)
scale = {"B": 1 / 1e6, "KB": 1024 / 1e6, "MB": 1024**2 / 1e6, "GB": 1024**3 / 1e6}[m.group(2)]
print(f"{rps:.0f} {float(m.group(1)) * scale:.1f}")'
}
# CPU time (clock ticks) of a server's processes: on a busy machine the CPU a proxy spends per
# request says more than the rate it reached.
ticks_of() {
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] && total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
declare -A rps mbps cpu_k cpu_m
names=(nginx nginx-proxy haproxy quenlarbix)
declare -A ports=([nginx]=$origin [nginx-proxy]=$nginx_proxy [haproxy]=$haproxy_port [quenlarbix]=$quenlarbix_port)
proxy_master=$(cat "$work/proxy.pid")
declare -A procs=([nginx]="" [nginx-proxy]="$proxy_master $(pgrep -P "$proxy_master" | tr '\n' ' ')"
                  [haproxy]="$(pgrep -f "^$haproxy_bin -f $work/haproxy.cfg" | tr '\n' ' ')" [quenlarbix]="$qpid")
for name in "${names[@]}"; do
  echo "bench: $name, 1 KB responses" >&2
  t0=$(ticks_of ${procs[$name]})
  read -r r _ < <(wrk_run "http://127.0.0.1:${ports[$name]}/1k" 64)
  t1=$(ticks_of ${procs[$name]})
  echo "bench: $name, 1 MB responses" >&2
  read -r _ m < <(wrk_run "http://127.0.0.1:${ports[$name]}/1m" 16)
  t2=$(ticks_of ${procs[$name]})
  rps[$name]=$r
  mbps[$name]=$m
  # Microseconds of CPU per request, and per megabyte (1 MB responses).
  cpu_k[$name]=$(python3 -c "print(f'{($t1 - $t0) * 1e6 / $hz / ($r * $seconds):.0f}')")
  cpu_m[$name]=$(python3 -c "print(f'{($t2 - $t1) * 1e6 / $hz / ($m * $seconds):.0f}')")
done

# ---- shaping accuracy and fairness ----
"$ctl" set dynamic off >/dev/null
"$ctl" apply >/dev/null
accuracy_rows=""
for kbps in 16 "$limit_kbps" 102400; do
  "$ctl" site set 0 bench bench.test "$kbps" >/dev/null
  "$ctl" apply >/dev/null
  limit=$((kbps * 1024))
  for n in 1 100 1000; do
    echo "bench: shaping at $kbps KB/s, $n connections" >&2
    sleep 1  # lets the bucket refill, as after any pause
    accuracy_rows+=$(python3 bench/shaping_clients.py 127.0.0.1 "$quenlarbix_port" /big bench.test \
        "$n" 1 "$seconds" | python3 -c '
import sys
kbps, n, seconds, limit = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
lines = [float(line) for line in sys.stdin if line.strip()]
first, empty, xs = lines[0], int(lines[1]), lines[2:]
total = sum(xs)
jain = total * total / (len(xs) * sum(x * x for x in xs)) if total else 0
rate = total / seconds
print(f"| {kbps} KB/s | {n} | {rate / 1024:.0f} KB/s | {100 * rate / limit:.2f} % | {jain:.4f} | {100 * first / limit:.1f} % | {empty} |")' \
        "$kbps" "$n" "$seconds" "$limit")
    accuracy_rows+=$'\n'
  done
done
"$ctl" site set 0 bench bench.test "$limit_kbps" >/dev/null
"$ctl" apply >/dev/null

# ---- slow readers ----
# Some downloads of a site read slowly; the others should get what they leave. Measured once the
# slow readers' own receive buffers are full (what a client's kernel takes before its program
# reads counts as taken): from the 6th second for 4 downloads, the 20th for 100.
slow_reader_rows=""
for slow_case in "4 1 200 6" "100 10 2000 20"; do
  read -r n slow kbps warm <<<"$slow_case"
  echo "bench: slow readers, $n downloads, $slow of them slow, $kbps KB/s" >&2
  "$ctl" site set 0 bench bench.test "$kbps" >/dev/null
  "$ctl" apply >/dev/null
  sleep 1
  slow_reader_rows+=$(python3 bench/slow_reader_clients.py 127.0.0.1 "$quenlarbix_port" /big bench.test \
      "$n" "$slow" 10240 "$warm" "$seconds" | python3 -c '
import sys
n, slow, kbps, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
rows = [line.split() for line in sys.stdin if line.strip()]
fast = [int(b) / seconds for kind, b in rows if kind == "fast"]
slows = [int(b) / seconds for kind, b in rows if kind == "slow"]
total = sum(fast) + sum(slows)
spread = 100 * (max(fast) - min(fast)) / max(fast)
print(f"| {n} | {slow} | {kbps:.0f} KB/s | {100 * total / (kbps * 1024):.1f} % | {sum(slows) / len(slows) / 1024:.1f} KB/s | "
      f"{(kbps * 1024 - sum(slows)) / len(fast) / 1024:.1f} KB/s | {min(fast) / 1024:.1f} to {max(fast) / 1024:.1f} KB/s | {spread:.1f} % |")' \
      "$n" "$slow" "$kbps" "$seconds")
  slow_reader_rows+=$'\n'
done
"$ctl" site set 0 bench bench.test "$limit_kbps" >/dev/null
"$ctl" apply >/dev/null

# ---- many slow connections ----
echo "bench: $slow_count slow connections" >&2
rss() { awk '/VmRSS/ {print $2}' "/proc/$qpid/status"; }
before=$(rss)
base_descriptors=$(ls "/proc/$qpid/fd" | wc -l)
python3 bench/slow_clients.py 127.0.0.1 "$quenlarbix_port" /big "$slow_count" 12 8 >"$work/slow.out" &
slow=$!
for _ in $(seq 1200); do
  [ -s "$work/slow.out" ] && break
  sleep 0.1
done
during=$(rss)
descriptors=$(ls "/proc/$qpid/fd" | wc -l)
held=$(cat "$work/slow.out")
wait "$slow" || true
connections=$(( (descriptors - base_descriptors) / 2 ))
per=$(( (during - before) * 1024 / (connections > 0 ? connections : 1) ))

# ---- system calls per request ----
# strace -c on each proxy's processes while wrk sends 1 KB requests on 16 keep-alive connections.
syscall_rows=""
if command -v strace >/dev/null; then
  for name in nginx-proxy haproxy quenlarbix; do
    echo "bench: system calls per request, $name" >&2
    tracers=()
    for pid in ${procs[$name]}; do
      strace -c -f -p "$pid" -o "$work/strace.$pid" 2>/dev/null &
      tracers+=($!)
    done
    sleep 0.5
    requests=$(wrk -t2 -c16 -d3s "http://127.0.0.1:${ports[$name]}/1k" | awk '/requests in/ {print $1}')
    kill -INT "${tracers[@]}" 2>/dev/null
    wait "${tracers[@]}" 2>/dev/null || true
    calls=0
    for pid in ${procs[$name]}; do
      c=$(awk '$NF == "total" {print $(NF - 2)}' "$work/strace.$pid" 2>/dev/null)
      calls=$((calls + ${c:-0}))
    done
    syscall_rows+="| $name | $requests | $calls | $(python3 -c "print(f'{$calls / max($requests, 1):.2f}')") |"$'\n'
  done
fi

# ---- idle keep-alive clients ----
# Each proxy's resident memory and descriptors with that many clients idle between requests,
# measured 4 s after the last answer (quenlarbix parks an idle client's Web server connection
# after a second).
idle_count=${BENCH_IDLE_CLIENTS:-5000}
# A fresh quenlarbix: memory the runs before freed would otherwise hide what the clients cost.
"$ctl" stop >/dev/null
"$ctl" start >/dev/null
sleep 1
"$ctl" apply >/dev/null
qpid=$(pgrep -f "^$work/q/quenlarbix" | head -1)
[ -n "$qpid" ] || { echo "bench: quenlarbix did not start again" >&2; exit 1; }
procs[quenlarbix]=$qpid
[ $((idle_count + 200)) -gt "$fd_limit" ] && idle_count=$(( (fd_limit - 200) / 100 * 100 ))
rss_of() { local total=0 pid; for pid in "$@"; do total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$pid/status"))); done; echo "$total"; }
fds_of() { local total=0 pid; for pid in "$@"; do total=$((total + $(ls "/proc/$pid/fd" | wc -l))); done; echo "$total"; }
idle_rows=""
for name in nginx-proxy haproxy quenlarbix; do
  echo "bench: $idle_count idle keep-alive clients, $name" >&2
  m0=$(rss_of ${procs[$name]}); d0=$(fds_of ${procs[$name]})
  python3 bench/idle_clients.py 127.0.0.1 "${ports[$name]}" /1k "$idle_count" 6 >"$work/idle.out" &
  idle=$!
  for _ in $(seq 600); do [ -s "$work/idle.out" ] && break; sleep 0.1; done
  sleep 4
  m1=$(rss_of ${procs[$name]}); d1=$(fds_of ${procs[$name]})
  wait "$idle" || true
  idle_rows+=$(python3 -c "print(f'| $name | $(cat "$work/idle.out") | {($m1 - $m0) * 1024 / $idle_count / 1024:.1f} KB | {($d1 - $d0) / $idle_count:.2f} |')")
  idle_rows+=$'\n'
  sleep 2
done

# ---- the table ----
# bench/soak.sh keeps its own section of the file; it stays as it was.
soak_section=$(sed -n '/<!-- bench\/soak.sh: begin -->/,/<!-- bench\/soak.sh: end -->/p' docs/performance.md 2>/dev/null || true)
cpu=$(awk -F: '/model name/ {print $2; exit}' /proc/cpuinfo | sed 's/^ *//')
load=$(cut -d' ' -f1 /proc/loadavg)
pct() { python3 -c "print(f'{100 * float($1) / float($2):.0f} %')"; }
{
  echo "# Performance"
  echo
  echo "Measured by \`bench/run.sh\` on $(date -u +%Y-%m-%d), $cpu, $(nproc) cores, Linux $(uname -r),"
  echo "loopback only, ${seconds} s per measurement. Each proxy runs with one thread (nginx one worker,"
  echo "haproxy \`nbthread 1\`), as quenlarbix has one event loop; the origin is nginx with four workers."
  echo "All three proxies add X-Forwarded-For. wrk: 4 threads, 64 connections for 1 KB, 16 for 1 MB."
  echo
  echo "## Shaping off"
  echo
  echo "| server | 1 KB responses, requests/s | CPU µs per request | 1 MB responses, MB/s | CPU µs per MB |"
  echo "|---|---:|---:|---:|---:|"
  echo "| nginx alone | ${rps[nginx]} | | ${mbps[nginx]} | |"
  echo "| nginx as reverse proxy | ${rps[nginx-proxy]} | ${cpu_k[nginx-proxy]} | ${mbps[nginx-proxy]} | ${cpu_m[nginx-proxy]} |"
  echo "| haproxy | ${rps[haproxy]} | ${cpu_k[haproxy]} | ${mbps[haproxy]} | ${cpu_m[haproxy]} |"
  echo "| quenlarbix, shaping flag 0 | ${rps[quenlarbix]} | ${cpu_k[quenlarbix]} | ${mbps[quenlarbix]} | ${cpu_m[quenlarbix]} |"
  echo
  echo "quenlarbix against haproxy: $(pct "${rps[quenlarbix]}" "${rps[haproxy]}") of its requests per second,"
  echo "$(pct "${mbps[quenlarbix]}" "${mbps[haproxy]}") of its throughput (goal: at least 90 %). The load average was"
  echo "$load at the end of the run; on a machine shared with other work the CPU columns are the steadier"
  echo "comparison (the proxy's own processes only, not the origin's or wrk's)."
  echo
  echo "## Shaping accuracy and fairness"
  echo
  echo "One site with a limit; that many parallel downloads through quenlarbix, all measured"
  echo "over the same ${seconds} s from the second second on (\`bench/shaping_clients.py\`), what all of them"
  echo "received in the first second, and how often a connection received nothing in a whole second of"
  echo "the window. Goals: within ±2 % of the limit, fairness at least 0.98, the first second within"
  echo "1.1 times the limit; no empty second where each connection's part is 16 bytes a second or more."
  echo
  echo "| limit | connections | achieved | of the limit | Jain's fairness index | first second, of the limit | empty seconds |"
  echo "|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s' "$accuracy_rows"
  echo
  echo "## Slow readers"
  echo
  echo "Downloads of one site, some of whose clients read 10 KB a second (\`bench/slow_reader_clients.py\`),"
  echo "over ${seconds} s once the slow clients' receive buffers are full. Goals: at least 98 % of the limit"
  echo "reaches the readers, the fast ones within 2 % of each other."
  echo
  echo "| downloads | slow | site limit | read, of the limit | each slow | fair rest for each fast | fast ones | spread |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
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
    echo "\`strace -c -f\` on each proxy while wrk sends 1 KB requests over 16 keep-alive connections for 3 s"
    echo "(the tracing slows every proxy down alike; the count per request is what matters)."
    echo
    echo "| proxy | requests | system calls | per request |"
    echo "|---|---:|---:|---:|"
    printf '%s' "$syscall_rows"
    echo
  fi
  echo "## Idle keep-alive clients"
  echo
  echo "$idle_count clients, each with one answered request and then idle on its keep-alive connection"
  echo "(\`bench/idle_clients.py\`): what each costs a proxy in resident memory and descriptors, 4 s after the"
  echo "last answer. Goal for quenlarbix: under 4 KB and one descriptor each."
  echo
  echo "| proxy | clients | memory per client | descriptors per client |"
  echo "|---|---|---:|---:|"
  printf '%s' "$idle_rows"
  echo
  echo "## Many slow connections"
  echo
  echo "$slow_count connections through quenlarbix, each downloading a large file and reading 1 KB a"
  echo "second (\`bench/slow_clients.py\`: $held), $connections of them held by quenlarbix at the"
  echo "measurement. Each connection's buffer towards the client stays small, as its reader is slow."
  [ -n "$slow_note" ] && echo "$slow_note"
  echo
  echo "| quenlarbix resident memory before | with the connections | per connection |"
  echo "|---:|---:|---:|"
  echo "| $((before / 1024)) MB | $((during / 1024)) MB | $((per / 1024)) KB |"
  if [ -n "$soak_section" ]; then
    echo
    echo "$soak_section"
  fi
} >docs/performance.md
cat docs/performance.md
