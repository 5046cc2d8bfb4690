#!/usr/bin/env bash
# Shows Tarnovelle shaping real HTTP traffic on this machine, for a minute:
#   - a small Web server with sample files (Python's http.server, loopback only),
#   - the shaping service quenlarbix in front of it as a reverse proxy,
#   - the controller: the desktop window when it is built and a display is there, otherwise
#     tarnovelle-ctl printing a line of rates each second,
#   - a bounded traffic generator: a few visitors (each from its own loopback address) fetching
#     from three sites and an unknown host until the time is up.
# Everything runs from a temporary folder of its own, so the build's settings stay untouched.
#
# Usage: scripts/demo.sh [SECONDS]     (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case $seconds in '' | *[!0-9]*) echo "usage: scripts/demo.sh [SECONDS]" >&2; exit 2 ;; esac

scripts/deps.sh
build_dir=${BUILD_DIR:-build}
BUILD_DIR=$build_dir scripts/build.sh
bin=$build_dir/bin
for program in quenlarbix tarnovelle-ctl; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo.sh: $bin/$program is not built" >&2
    exit 1
  fi
done

# A service that is already up belongs to someone else: the demo neither uses nor stops it.
if "$bin/tarnovelle-ctl" status 2>/dev/null | grep -qE "running: yes|answering: yes"; then
  echo "demo.sh: a quenlarbix service is already running here; the demo leaves it alone." >&2
  echo "demo.sh: stop it first (tarnovelle-ctl stop) to run the demo." >&2
  exit 1
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/tarnovelle-demo.XXXXXX")
pids=()
controller=""
started_service=no
cleanup() {
  set +e
  [ -n "$controller" ] && kill -TERM "$controller" 2>/dev/null && wait "$controller" 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  # Only the service that this demo started goes.
  [ "$started_service" = yes ] && "$demo/tarnovelle-ctl" stop >/dev/null 2>&1
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cp "$bin/quenlarbix" "$bin/tarnovelle-ctl" "$demo/"
gui=no
if [ -x "$bin/tarnovelle" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  cp "$bin/tarnovelle" "$demo/"
  gui=yes
fi
ctl="$demo/tarnovelle-ctl"

# The first free port of each list.
port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pick_port() {
  for port in "$@"; do
    if port_is_free "$port"; then echo "$port"; return 0; fi
  done
  echo "demo.sh: none of the ports $* is free" >&2
  return 1
}
web_port=$(pick_port 8080 8081 8082 18080)
proxy_port=$(pick_port 8000 8001 8002 18000)

cat >"$demo/quenlarbix.conf" <<EOF
# The demo's proxy: loopback only.
listen_address = 127.0.0.1
listen_port = $proxy_port
EOF

# Sample files: a page and a picture, and a video and an archive past the large-file threshold.
www="$demo/www"
mkdir -p "$www"
printf '<!doctype html><title>Tarnovelle demo</title><p>%s</p>\n' "$(head -c 3000 /dev/zero | tr '\0' x)" >"$www/index.html"
head -c 800000 /dev/urandom >"$www/photo.jpg"
head -c 20000000 /dev/urandom >"$www/video.mp4"
head -c 40000000 /dev/urandom >"$www/archive.zip"
python3 -m http.server --bind 127.0.0.1 --directory "$www" "$web_port" >"$demo/web.log" 2>&1 &
pids+=($!)

# The rules: three sites, a content-type limit, a large-file pool, a cap per visitor and a pool
# for hosts that belong to no site. Limits in KB/s.
"$ctl" site set 0 "博客" "blog.demo;www.blog.demo" 150 >/dev/null
"$ctl" site add "商店" "shop.demo" 300 >/dev/null
"$ctl" site add "视频" "video.demo" 0 >/dev/null
"$ctl" type add video/mp4 200 >/dev/null
"$ctl" set threshold 999999 >/dev/null
"$ctl" set large-file 400 >/dev/null
"$ctl" set per-ip 250 >/dev/null
"$ctl" set unknown-host 60 >/dev/null
"$ctl" set port "$web_port" >/dev/null

echo "demo.sh: Web server on 127.0.0.1:$web_port, shaping proxy on 127.0.0.1:$proxy_port"
echo "demo.sh: the rules:"
"$ctl" rules | sed 's/^/    /'

started_service=yes
if [ "$gui" = yes ]; then
  echo "demo.sh: starting the desktop controller; it starts the service"
  "$demo/tarnovelle" &
  controller=$!
else
  echo "demo.sh: no desktop controller or no display; tarnovelle-ctl prints the rates each second"
  "$ctl" run --unload &
  controller=$!
fi

# Wait for the proxy to answer.
for _ in $(seq 100); do
  port_is_free "$proxy_port" || break
  sleep 0.1
done
if port_is_free "$proxy_port"; then
  echo "demo.sh: the shaping service did not come up; its log:" >&2
  "$ctl" status >&2 || true
  exit 1
fi

# One visitor: fetches `path` from `host` through the proxy until the time is up, from its own
# loopback address so that the per-visitor cap applies to each separately.
deadline=$((SECONDS + seconds))
visitor() {
  local host=$1 path=$2 source=$3
  for _ in $(seq 1000); do
    local left=$((deadline - SECONDS))
    [ "$left" -gt 0 ] || break
    curl -s -o /dev/null --interface "$source" --max-time "$left" \
      -H "Host: $host" "http://127.0.0.1:$proxy_port/$path" || true
  done
}
visitor blog.demo photo.jpg 127.0.0.11 &
pids+=($!)
visitor www.blog.demo index.html 127.0.0.12 &
pids+=($!)
visitor shop.demo photo.jpg 127.0.0.13 &
pids+=($!)
visitor shop.demo archive.zip 127.0.0.14 &
pids+=($!)
visitor video.demo video.mp4 127.0.0.15 &
pids+=($!)
visitor video.demo video.mp4 127.0.0.16 &
pids+=($!)
visitor elsewhere.demo photo.jpg 127.0.0.17 &
pids+=($!)

echo "demo.sh: traffic for $seconds seconds; Ctrl-C ends it early"
echo "  blog.demo: 150 KB/s; shop.demo: 300 KB/s; video.demo: no site limit, but video/mp4 shares"
echo "  200 KB/s; files over 999999 bytes share 400 KB/s; elsewhere.demo: the 60 KB/s pool;"
echo "  each visitor at most 250 KB/s"
sleep "$seconds"
echo "demo.sh: done"
