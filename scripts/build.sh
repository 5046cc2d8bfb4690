#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build/), warnings as errors. Extra arguments go to
# CMake's configure step (and may turn -DTARNOVELLE_WERROR=OFF again).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DTARNOVELLE_WERROR=ON "$@" >/dev/null
cmake --build "$build_dir"
