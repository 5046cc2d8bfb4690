#!/usr/bin/env bash
# Builds everything and runs every test, then does it again with AddressSanitizer,
# UndefinedBehaviorSanitizer and LeakSanitizer. This is what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

build_dir=${BUILD_DIR:-build}
BUILD_DIR=$build_dir scripts/build.sh
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300

if [ "${TARNOVELLE_SKIP_SANITIZE:-0}" != 1 ]; then
  san_dir=${build_dir}-sanitize
  BUILD_DIR=$san_dir scripts/build.sh -DTARNOVELLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  # The packaging test boots a container from the packages; it has nothing to add here.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$san_dir" --output-on-failure -j "$(nproc)" --timeout 300 -LE slow
fi
