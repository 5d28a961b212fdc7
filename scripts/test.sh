#!/usr/bin/env bash
# Installs what is missing, builds the Agent twice (plain, and with
# AddressSanitizer and UBSan) and runs every test in both builds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh

jobs=$(nproc)
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQV_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # Children of the tests (the Agent, agentctl) inherit these.
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

echo "== plain build"
run_build build
echo "== AddressSanitizer + UBSan build"
run_build build-asan -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
# The property-list fuzz target for a bounded time, when clang is there
# (setup.sh installs it): no crash, leak, time-out or excess memory.
if command -v clang++ >/dev/null; then
  echo "== property-list fuzzing"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQV_BUILD_TESTS=ON -DQV_BUILD_FUZZ=ON \
    -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_property_list
  mkdir -p build-fuzz/plist-corpus
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 build-fuzz/tests/fuzz/fuzz_property_list \
    -max_total_time=60 -rss_limit_mb=512 -timeout=10 -print_final_stats=1 \
    build-fuzz/plist-corpus tests/fuzz/plist-corpus
else
  echo "== property-list fuzzing skipped: no clang++"
fi
