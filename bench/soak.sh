#!/usr/bin/env bash
# Load and soak of the shaping service, run by hand (CI never runs it); writes its figures to its
# own section of docs/performance.md.
#
#   bench/soak.sh [SOAK_SECONDS]        default 3600
#
#   - load: SLOW_CONNECTIONS (default 10 000) concurrent downloads through one shaped site, each
#     reading 1 KB a second (bench/slow_clients.py); quenlarbix's peak resident memory against
#     its memory before gives the memory per connection.
#   - soak: SOAK_RATE (default 50) requests a second for SOAK_SECONDS through the same site, a
#     steady mix of small and medium downloads, slow readers, resets and half heads
#     (bench/soak_clients.py); quenlarbix's memory, descriptors and CPU are sampled every 10 s.
#
# Everything runs on 127.0.0.1, from a folder of its own, with the service manager's directories
# in it too: nothing of an installed Tarnovelle is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
soak_seconds=${1:-3600}
slow_count=${SLOW_CONNECTIONS:-10000}
rate=${SOAK_RATE:-50}
limit_kbps=${SOAK_LIMIT_KBPS:-20480}
build_dir=${BUILD_DIR:-build}
interval=10

command -v python3 >/dev/null || { echo "soak: needs python3" >&2; exit 1; }
BUILD_DIR=$build_dir scripts/build.sh
bin=$build_dir/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnovelle-soak.XXXXXX")
export TARNOVELLE_STATE_DIR=$work/state TARNOVELLE_RUNTIME_DIR=$work/run
export TARNOVELLE_AUTOSTART_DIR=$work/autostart
pids=()
cleanup() {
  set +e
  "$work/q/tarnovelle-ctl" --dir "$work/settings" stop >/dev/null 2>&1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
origin_port=$(free_port)
proxy_port=$(free_port)

python3 bench/soak_clients.py origin "$origin_port" &
pids+=($!)

mkdir -p "$work/q" "$work/settings"
cp "$bin/quenlarbix" "$bin/tarnovelle-ctl" "$work/q/"
cat >"$work/q/quenlarbix.conf" <<EOF
listen_address = 127.0.0.1
listen_port = $proxy_port
max_connections = $((slow_count + 2000))
idle_timeout = 120
EOF
ctl() { "$work/q/tarnovelle-ctl" --dir "$work/settings" "$@" >/dev/null; }
ctl site set 0 bench bench.test "$limit_kbps"
ctl set per-ip 0
ctl set unknown-host 0
ctl set port "$origin_port"
ctl start
qpid=$(cat "$work/run/quenlarbix.pid")
[ -d "/proc/$qpid" ] || { echo "soak: quenlarbix did not start" >&2; exit 1; }

status() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$qpid/status"; }
fds() { ls "/proc/$qpid/fd" | wc -l; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$qpid/stat"; }
hz=$(getconf CLK_TCK)

# ---- load ----------------------------------------------------------------------------------
curl -s -o /dev/null -H 'Host: bench.test' "http://127.0.0.1:$proxy_port/bytes/1000"
rss_before=$(status VmRSS)
fds_before=$(fds)
python3 bench/slow_clients.py 127.0.0.1 "$proxy_port" /bytes/100000000000 "$slow_count" 20 10 \
  >"$work/slow.out" &
slow=$!
peak_fds=$fds_before
peak_rss=$rss_before
while kill -0 "$slow" 2>/dev/null; do
  now=$(fds)
  [ "$now" -gt "$peak_fds" ] && peak_fds=$now
  now=$(status VmRSS)
  [ "$now" -gt "$peak_rss" ] && peak_rss=$now
  sleep 1
done
held=$(cat "$work/slow.out")
connections=$(( (peak_fds - fds_before) / 2 ))  # one towards the client, one towards the origin
per_connection=$(( (peak_rss - rss_before) * 1024 / (connections > 0 ? connections : 1) ))
# A connection whose client has gone is closed at its next write to it: the client may only
# have shut down its sending side and still be reading.
drained=0
while [ "$(fds)" -gt $((fds_before + 2)) ] && [ "$drained" -lt 300 ]; do
  sleep 1
  drained=$((drained + 1))
done
rss_after_load=$(status VmRSS)
fds_after_load=$(fds)
echo "load: $held; $connections connections held; RSS ${rss_before} kB before, ${peak_rss} kB at the peak," \
     "${rss_after_load} kB after; ${per_connection} bytes per connection; closed in ${drained} s" >&2

# ---- soak ----------------------------------------------------------------------------------
samples=$work/samples.csv
echo "seconds,rss_kb,fds,cpu_percent" >"$samples"
python3 bench/soak_clients.py steady "$proxy_port" bench.test "$rate" "$soak_seconds" >"$work/steady.out" &
steady=$!
start=$(date +%s)
last_ticks=$(cpu_ticks)
last_time=$start
while kill -0 "$steady" 2>/dev/null; do
  sleep "$interval"
  now=$(date +%s)
  ticks=$(cpu_ticks)
  cpu=$(( (ticks - last_ticks) * 100 * 100 / hz / ((now - last_time) > 0 ? (now - last_time) : 1) ))
  echo "$((now - start)),$(status VmRSS),$(fds),$((cpu / 100)).$(printf '%02d' $((cpu % 100)))" >>"$samples"
  last_ticks=$ticks
  last_time=$now
done
counts=$(cat "$work/steady.out")
cat "$samples" >&2

# The first minute warms the allocator up; growth is measured from there to the end.
read -r warm_rss warm_fds < <(awk -F, 'NR > 1 && $1 >= 60 {print $2, $3; exit}' "$samples") || true
read -r end_rss end_fds < <(tail -1 "$samples" | awk -F, '{print $2, $3}')
read -r max_rss max_fds mean_cpu max_cpu < <(awk -F, 'NR > 1 {if ($2 > r) r = $2; if ($3 > f) f = $3;
  s += $4; n++; if ($4 > c) c = $4} END {printf "%d %d %.1f %.1f\n", r, f, s / n, c}' "$samples")
warm_rss=${warm_rss:-$end_rss}
warm_fds=${warm_fds:-$end_fds}

# ---- docs/performance.md: this script's section only ----------------------------------------
section=$work/section.md
{
  echo "<!-- bench/soak.sh: begin -->"
  echo "## Load and soak"
  echo
  echo "Measured by \`bench/soak.sh $soak_seconds\` on $(date +%F), $(nproc) cores, load average"
  echo "$(cut -d' ' -f1-3 /proc/loadavg) at the end. One site (\`bench.test\`) limited to $limit_kbps KB/s; the"
  echo "origin is \`bench/soak_clients.py origin\`."
  echo
  echo "Load: $slow_count concurrent downloads through the shaped site, each reading 1 KB a second"
  echo "(\`bench/slow_clients.py\`: $held), $connections of them held by quenlarbix at the peak."
  echo
  echo "Connections whose clients have gone are closed at their next write (a client may have shut"
  echo "down only its sending side); here all of them within $drained s of the clients' leaving."
  echo
  echo "| resident memory before | at the peak | peak per connection | once all were closed | descriptors before / then |"
  echo "|---:|---:|---:|---:|---:|"
  echo "| $((rss_before / 1024)) MB | $((peak_rss / 1024)) MB | $((per_connection / 1024)) KB | $((rss_after_load / 1024)) MB | $fds_before / $fds_after_load |"
  echo
  echo "Soak: $rate requests a second for $soak_seconds s (70 % 1 KB, 20 % 100 KB, 4 % slow readers"
  echo "that give up after 5 s, 4 % resets in the middle of a response, 2 % half heads), sampled"
  echo "every $interval s. Requests: \`$counts\`."
  echo
  echo "| resident memory after the first minute | at the end | growth | most | descriptors after the first minute / at the end / most | CPU mean / most |"
  echo "|---:|---:|---:|---:|---:|---:|"
  echo "| $((warm_rss / 1024)) MB | $((end_rss / 1024)) MB | $((end_rss - warm_rss)) kB | $((max_rss / 1024)) MB | $warm_fds / $end_fds / $max_fds | $mean_cpu % / $max_cpu % |"
  echo "<!-- bench/soak.sh: end -->"
} >"$section"
doc=docs/performance.md
touch "$doc"
if grep -q '^<!-- bench/soak.sh: begin -->' "$doc"; then
  awk -v section="$section" '
    /^<!-- bench\/soak.sh: begin -->/ {while ((getline line < section) > 0) print line; skip = 1; next}
    /^<!-- bench\/soak.sh: end -->/ {skip = 0; next}
    !skip {print}' "$doc" >"$work/doc.md"
  cat "$work/doc.md" >"$doc"
else
  { [ -s "$doc" ] && echo; cat "$section"; } >>"$doc"
fi
cat "$section"
