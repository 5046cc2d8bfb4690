#!/usr/bin/env bash
# Builds everything and runs every test. This is what CI runs:
#   1. the normal build in BUILD_DIR (default build/) and its tests, the window tests on Qt's
#      offscreen platform; then the window tests again, each test program on a desktop of its own
#      (Xvfb, openbox, trayer: scripts/x-session.sh), which also writes the screenshots to
#      BUILD_DIR/screenshots;
#   2. the same tests built with clang, AddressSanitizer and UndefinedBehaviorSanitizer (and
#      LeakSanitizer where the system lets it work) in BUILD_DIR-san/, which holds the fuzzing
#      harnesses too;
#   3. each fuzzing harness for FUZZ_SECONDS (default 3) over its seed corpus.
# SANITIZE=0 stops after the first stage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build_dir=${BUILD_DIR:-build}
BUILD_DIR=$build_dir scripts/build.sh
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300 -LE desktop
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600 -L desktop
[ "${SANITIZE:-1}" = 0 ] && exit 0

# Unoptimised, with line tables only: a sanitizer build with optimisation and full debug
# information takes three times as long to compile, and reports name file and line all the same.
# clang builds it faster than g++, and builds the harnesses in the same tree. (Pragmas written for
# g++ name warnings that clang does not know.)
san_dir=${build_dir}-san
CC=clang CXX=clang++ BUILD_DIR=$san_dir scripts/build.sh -DTARNOVELLE_SANITIZE=ON -DTARNOVELLE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_CXX_FLAGS=-Wno-unknown-warning-option
# LeakSanitizer stops every program where it cannot work (under ptrace, in some containers).
leaks=1
if ! ASAN_OPTIONS=detect_leaks=1 "$san_dir/tests/common_whole_number_test" --gtest_list_tests >/dev/null 2>&1; then
  echo "test.sh: LeakSanitizer does not work here; the sanitizer run does not look for leaks" >&2
  leaks=0
fi
ASAN_OPTIONS=detect_leaks=$leaks UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$san_dir" --output-on-failure -j "$(nproc)" --timeout 600

ASAN_OPTIONS=detect_leaks=$leaks BUILD_DIR=$san_dir JOBS=$(nproc) scripts/fuzz.sh "${FUZZ_SECONDS:-3}"
