#!/usr/bin/env bash
# The cluster bench: three instances and one redis-server on loopback, one site at 10 MB/s.
# Builds the bench into the build tree and prints the figures docs/cluster.md quotes (about 60 s).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake --build "$build_dir" --target cluster_bench >/dev/null
exec "$build_dir/bench/cluster_bench"
