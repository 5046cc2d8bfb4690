#!/usr/bin/env bash
# Does the admin listener cost the visitors anything? Runs quenlarbix in front of nginx on
# loopback and measures the visitors twice over, in alternating rounds: alone, and while a status
# page polls /status.json and Prometheus scrapes /metrics once a second each. Prints a Markdown
# table of both (the figures in docs/quenlarbix.md come from it). Run by hand; CI never runs it.
#
#   bench/admin_cost.sh                  three rounds of each, 5 s a measurement
#   BENCH_SECONDS=10 BENCH_ROUNDS=5 bench/admin_cost.sh
#
#   - 1 KB responses through 40 unlimited sites' worth of configuration (wrk: requests per second
#     and the 99th percentile latency): what an event loop shared with the admin listener shows
#     first.
#   - 20 downloads shaped to one site's limit (bench/shaping_clients.py): the rate they reach.
#   - what one scrape and one poll take to answer meanwhile, and their size.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
build_dir=${BUILD_DIR:-build}
limit_kbps=${BENCH_LIMIT_KBPS:-10240}

for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
    echo "bench: $tool is missing (bench/run.sh installs nginx and wrk)" >&2
    exit 1
  }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
BUILD_DIR=$build_dir scripts/build.sh
bin=$build_dir/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnovelle-admin-bench.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  set +e
  "$work/q/tarnovelle-ctl" stop >/dev/null 2>&1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  pid=$(cat "$work/origin.pid" 2>/dev/null) && kill "$pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
origin=$(free_port)
visitors=$(free_port)
admin=$(free_port)

mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k"
truncate -s 8G "$work/www/big"
cat >"$work/origin.conf" <<EOF
worker_processes 4;
daemon off;
pid $work/origin.pid;
error_log $work/origin.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp-body;
  proxy_temp_path $work/tmp-proxy;
  fastcgi_temp_path $work/tmp-fcgi;
  uwsgi_temp_path $work/tmp-uwsgi;
  scgi_temp_path $work/tmp-scgi;
  server { listen 127.0.0.1:$origin; root $work/www; default_type application/octet-stream; }
}
EOF
"$nginx_bin" -p "$work" -c "$work/origin.conf" &
pids+=($!)

mkdir -p "$work/q"
cp "$bin/quenlarbix" "$bin/tarnovelle-ctl" "$work/q/"
ctl="$work/q/tarnovelle-ctl"
if "$ctl" status >/dev/null 2>&1; then
  echo "bench: a quenlarbix service is already running here; stop it first" >&2
  exit 1
fi
cat >"$work/q/quenlarbix.conf" <<EOF
listen_address = 127.0.0.1
listen_port = $visitors
admin_listen = 127.0.0.1:$admin
EOF
# The shaped site first, then enough others that a scrape has a realistic length.
"$ctl" site set 0 bench bench.test "$limit_kbps" >/dev/null
for i in $(seq 1 39); do "$ctl" site add "site$i" "site$i.test" 0 >/dev/null; done
"$ctl" type add text/html 0 >/dev/null
"$ctl" set per-ip 0 >/dev/null
"$ctl" set unknown-host 0 >/dev/null
"$ctl" set port "$origin" >/dev/null
"$ctl" start >/dev/null
sleep 1
curl -sf -o /dev/null --max-time 5 "http://127.0.0.1:$visitors/1k" || { echo "bench: quenlarbix does not answer" >&2; exit 1; }
curl -sf -o /dev/null --max-time 5 "http://127.0.0.1:$admin/metrics" || { echo "bench: no admin listener" >&2; exit 1; }

qpid=$(pgrep -f "^$work/q/quenlarbix" | head -1)
[ -n "$qpid" ] || { echo "bench: quenlarbix did not start" >&2; exit 1; }
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$qpid/stat"; }
# Nanoseconds on a CPU, for the quiet stretches where clock ticks are too coarse.
cpu_ns() { awk '{print $1}' "/proc/$qpid/schedstat"; }

# The page's poll and Prometheus' scrape, once a second each on a kept-alive connection as a
# browser and Prometheus keep theirs, for as long as it runs.
# A connection the service closes is opened again, as a browser would, and counted.
admin_load() {
  exec python3 -c '
import http.client, signal, sys, time
port, log = int(sys.argv[1]), sys.argv[2]
connections = {"/status.json": None, "/metrics": None}
reopened = 0
def report(*_):
    with open(log, "a") as f:
        f.write(f"{reopened}\n")
    sys.exit(0)
signal.signal(signal.SIGTERM, report)
while True:
    for path in connections:
        for attempt in (0, 1):
            if connections[path] is None:
                connections[path] = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            try:
                connections[path].request("GET", path)
                connections[path].getresponse().read()
                break
            except (http.client.HTTPException, OSError) as e:
                print(f"bench: {path}: {e!r}", file=sys.stderr)
                connections[path].close()
                connections[path] = None
                reopened += 1
    time.sleep(1)' "$admin" "$work/reopened"
}

# wrk through an unlimited site: "requests/s p99-ms CPU-µs-per-request".
requests() {
  local t0 t1
  t0=$(ticks)
  wrk -t2 -c32 -d"${seconds}s" --latency -H 'Host: site1.test' "http://127.0.0.1:$visitors/1k" 2>&1 |
    python3 -c '
import re, sys
t = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
v, unit = re.search(r"99%\s+([\d.]+)(us|ms|s)", t).groups()
ms = float(v) * {"us": 1e-3, "ms": 1, "s": 1e3}[unit]
print(f"{rps:.0f} {ms:.2f}")' >"$work/wrk"
  t1=$(ticks)
  read -r r p <"$work/wrk"
  echo "$r $p $(python3 -c "print(f'{($t1 - $t0) * 1e6 / $hz / ($r * $seconds):.1f}')")"
}
# 20 downloads on the shaped site: their rate over the last seconds, in KB/s.
shaped() {
  python3 bench/shaping_clients.py 127.0.0.1 "$visitors" /big bench.test 20 1 "$seconds" |
    python3 -c '
import sys
lines = [float(x) for x in sys.stdin if x.strip()][1:]
print(f"{sum(lines) / float(sys.argv[1]) / 1024:.0f}")' "$seconds"
}

# What the admin listener alone costs the service: its CPU over a quiet stretch, with and without.
idle=$((seconds * 2))
echo "bench: the service's CPU, quiet for ${idle} s and polled for ${idle} s" >&2
t0=$(cpu_ns); sleep "$idle"; t1=$(cpu_ns)
admin_load &
loader=$!
sleep "$idle"; t2=$(cpu_ns)
kill "$loader" 2>/dev/null || true
wait "$loader" 2>/dev/null || true
quiet_cpu=$(python3 -c "print(f'{($t1 - $t0) / 1e6 / $idle:.3f}')")
polled_cpu=$(python3 -c "print(f'{($t2 - $t1) / 1e6 / $idle:.3f}')")

declare -a q_rps q_p99 q_cpu q_rate a_rps a_p99 a_cpu a_rate
scrape_ms=() poll_ms=()
for round in $(seq "$rounds"); do
  echo "bench: round $round of $rounds, visitors alone" >&2
  read -r r p c < <(requests)
  q_rps+=("$r"); q_p99+=("$p"); q_cpu+=("$c")
  sleep 1
  q_rate+=("$(shaped)")
  echo "bench: round $round of $rounds, with the admin poll and scrape" >&2
  admin_load &
  loader=$!
  read -r r p c < <(requests)
  a_rps+=("$r"); a_p99+=("$p"); a_cpu+=("$c")
  sleep 1
  shaped >"$work/rate" &
  shaper=$!
  sleep 2
  scrape_ms+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$admin/metrics")")
  poll_ms+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$admin/status.json")")
  wait "$shaper"
  a_rate+=("$(cat "$work/rate")")
  kill "$loader" 2>/dev/null || true
  wait "$loader" 2>/dev/null || true
done
reopened=$(awk '{n += $1} END {print n + 0}' "$work/reopened" 2>/dev/null || echo 0)
metrics_size=$(curl -s "http://127.0.0.1:$admin/metrics" | wc -c)
json_size=$(curl -s "http://127.0.0.1:$admin/status.json" | wc -c)

stats() { python3 -c '
import statistics, sys
xs = [float(x) for x in sys.argv[1:]]
print(f"{statistics.median(xs):g} ({min(xs):g} to {max(xs):g})")' "$@"; }
ms() { python3 -c '
import statistics, sys
print(f"{statistics.median(float(x) for x in sys.argv[1:]) * 1000:.2f}")' "$@"; }

cpu=$(awk -F: '/model name/ {print $2; exit}' /proc/cpuinfo | sed 's/^ *//')
echo "Measured by \`bench/admin_cost.sh\` on $(date -u +%Y-%m-%d), $cpu, $(nproc) cores (load average"
echo "$(cut -d' ' -f1 /proc/loadavg) at the end), $rounds alternating rounds of ${seconds} s; medians, with the range."
echo
echo "| visitors' figure | alone | with a poll and a scrape every second |"
echo "|---|---:|---:|"
echo "| 1 KB responses, requests/s (wrk, 32 connections) | $(stats "${q_rps[@]}") | $(stats "${a_rps[@]}") |"
echo "| their 99th percentile latency, ms | $(stats "${q_p99[@]}") | $(stats "${a_p99[@]}") |"
echo "| quenlarbix's CPU per request, µs | $(stats "${q_cpu[@]}") | $(stats "${a_cpu[@]}") |"
echo "| 20 downloads shaped to $limit_kbps KB/s, KB/s reached | $(stats "${q_rate[@]}") | $(stats "${a_rate[@]}") |"
echo
echo "Meanwhile a scrape of /metrics ($metrics_size bytes, 40 sites) took $(ms "${scrape_ms[@]}") ms to answer"
echo "and a poll of /status.json ($json_size bytes) $(ms "${poll_ms[@]}") ms. With no visitors the service"
echo "spent $quiet_cpu ms of CPU a second when nobody asked and $polled_cpu ms a second under the poll and scrape."
echo "The poll and scrape had to open their connection again $reopened times."
