#!/usr/bin/env bash
# Installs what is missing, builds the Agent twice (plain, and with
# AddressSanitizer and UBSan) and runs every test in both builds. Both builds
# run even when the first one fails; the last lines sum up each build, and
# the exit code is 0 only when both built and passed every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh

jobs=$(nproc)
summaries=()
status=0
duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

run_build() { # NAME DIR CMAKE_ARGUMENTS...
  local name=$1 dir=$2 start=$SECONDS built tested result=0
  shift 2
  echo "== $name build"
  if ! cmake -S . -B "$dir" -G Ninja -DQV_BUILD_TESTS=ON "$@" >/dev/null || ! cmake --build "$dir" -j "$jobs"; then
    summaries+=("$name build: the build failed after $(duration $((SECONDS - start))) (its errors are above)")
    status=1
    return
  fi
  built=$((SECONDS - start))
  start=$SECONDS
  # Children of the tests (the Agent, agentctl) inherit these.
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$jobs" --timeout 600) | tee "$dir/ctest.log" || result=$?
  tested=$((SECONDS - start))
  # ctest's own summary: "100% tests passed, 0 tests failed out of 812".
  local passed failed= total= skipped
  read -r total failed < <(sed -nE \
    's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\2 \1/p' "$dir/ctest.log" | tail -n 1) || true
  skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$dir/ctest.log" || true)
  if [ -z "${total:-}" ]; then
    summaries+=("$name build: ctest ended with status $result and no summary (build $(duration "$built"), tests $(duration "$tested"); its log: $dir/ctest.log)")
    status=1
    return
  fi
  passed=$((total - failed - skipped))
  summaries+=("$name build: $passed tests passed, $failed failed$( ((skipped == 0)) || echo ", $skipped skipped") (build $(duration "$built"), tests $(duration "$tested"); log: $dir/ctest.log, each test's output in $dir/Testing/Temporary/LastTest.log)")
  ((result == 0 && failed == 0)) || status=1
}

# Line tables only (-g1): backtraces and sanitizer reports keep their files
# and lines, and the builds take about a third less time than with full
# debug information.
run_build plain build -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
run_build "AddressSanitizer + UBSan" build-asan -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1
# The property-list fuzz target for a bounded time, when clang is there
# (setup.sh installs it): no crash, leak, time-out or excess memory. Each
# input may allocate 64 MiB; the process as a whole has 2 GiB, since ASan's
# quarantine (bounded to 64 MiB) and the growing corpus raise its RSS over
# millions of runs without any input at fault. A failing input is printed.
if command -v clang++ >/dev/null; then
  echo "== property-list fuzzing"
  if CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQV_BUILD_TESTS=ON -DQV_BUILD_FUZZ=ON \
      -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null \
    && cmake --build build-fuzz -j "$jobs" --target fuzz_property_list \
    && mkdir -p build-fuzz/plist-corpus \
    && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=64 build-fuzz/tests/fuzz/fuzz_property_list \
      -max_total_time=60 -malloc_limit_mb=64 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      -artifact_prefix=build-fuzz/ build-fuzz/plist-corpus tests/fuzz/plist-corpus >build-fuzz/fuzz.log 2>&1; then
    summaries+=("property-list fuzzing: 60 s, no finding ($(grep -o 'stat::number_of_executed_units: *[0-9]*' build-fuzz/fuzz.log | grep -o '[0-9]*$') runs; log: build-fuzz/fuzz.log)")
  else
    tail -n 40 build-fuzz/fuzz.log 2>/dev/null || true
    # The input that failed, for a run by hand: base64 -d > input, then fuzz_property_list input.
    for artifact in build-fuzz/crash-* build-fuzz/oom-* build-fuzz/timeout-* build-fuzz/leak-*; do
      [ -f "$artifact" ] || continue
      echo "== $artifact ($(stat -c %s "$artifact") bytes), base64:"
      head -c 65536 "$artifact" | base64
    done
    summaries+=("property-list fuzzing: failed (the last lines above; all of it in build-fuzz/fuzz.log)")
    status=1
  fi
else
  summaries+=("property-list fuzzing: skipped, no clang++")
fi
echo "== summary"
printf '%s\n' "${summaries[@]}"
exit "$status"
