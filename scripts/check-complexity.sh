#!/usr/bin/env bash
# Lists every function in src/ and apps/ whose cognitive complexity is above 25
# (clang-tidy's readability-function-cognitive-complexity) and exits 1 if
# there is one. clang-tidy cannot read GCC's precompiled headers, so this
# configures a build folder of its own without them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
dir=${1:-build-tidy}
cmake -S . -B "$dir" -G Ninja -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
# The generated moc sources are the only build products clang-tidy needs.
ninja -C "$dir" -t targets all | sed -n 's/^\([^:]*_autogen\): phony$/\1/p' | xargs ninja -C "$dir" >/dev/null
config='{CheckOptions: [{key: readability-function-cognitive-complexity.Threshold, value: 25}]}'
found=$(find src apps -name '*.cpp' -print0 \
  | xargs -0 -P "$(nproc)" -n 1 clang-tidy -quiet -p "$dir" \
      -checks='-*,readability-function-cognitive-complexity' -config="$config" 2>/dev/null \
  | grep 'warning:' | sort -u || true)
if [ -n "$found" ]; then
  printf '%s\n' "$found"
  exit 1
fi
echo "check-complexity: no function above 25"
