#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs each one for SECONDS (default 60) over its seed corpus.
#
#   scripts/fuzz.sh [SECONDS] [HARNESS...]     e.g. scripts/fuzz.sh 600 site_list exchange_tracker
#
# BUILD_DIR (default build-fuzz) holds the build, the corpora the runs grow (corpus/<harness>/,
# kept between runs) and what the runs find (findings/<harness>/). JOBS harnesses run at once
# (default 1). A find, or a harness that cannot run, makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build_dir=${BUILD_DIR:-build-fuzz}
jobs=${JOBS:-1}

all=(whole_number site_list settings_files device_service device_client exchange_tracker client_hello
     registration)
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=("${all[@]}")

# A build that already has the harnesses (scripts/test.sh's sanitizer build) is used as it is.
if ! grep -q '^TARNOVELLE_FUZZ:BOOL=ON' "$build_dir/CMakeCache.txt" 2>/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNOVELLE_FUZZ=ON -DTARNOVELLE_SANITIZE=ON -DTARNOVELLE_BUILD_GUI=OFF -DTARNOVELLE_BUILD_TESTS=OFF \
    >/dev/null
fi
cmake --build "$build_dir" --target fuzzers >/dev/null

# The records of the settings files and the device are tens of kilobytes long.
max_len() {
  case $1 in
    settings_files|device_service|device_client) echo 70000 ;;
    *) echo 8192 ;;
  esac
}

run() {
  local name=$1
  local corpus=$build_dir/corpus/$name findings=$build_dir/findings/$name log=$build_dir/fuzz-$name.log
  mkdir -p "$corpus" "$findings"
  # New inputs go to the first directory only: the seeds in the tree stay as they are.
  if "$build_dir/fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len="$(max_len "$name")" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
    local runs cov ft
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    printf '%-18s %12s runs  %6s edges  %6s features  %5s inputs in corpus\n' \
      "$name" "$runs" "$cov" "$ft" "$(find "$corpus" -type f | wc -l)"
  else
    echo "fuzz.sh: $name found a fault; see $log and $findings/" >&2
    grep -E 'ERROR|check failed|runtime error' "$log" | head -5 >&2
    return 1
  fi
}

failed=0
running=0
for name in "${harnesses[@]}"; do
  [ -x "$build_dir/fuzz/${name}_fuzz" ] || { echo "fuzz.sh: no harness $name" >&2; exit 2; }
  run "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
