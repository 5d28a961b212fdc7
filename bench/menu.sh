#!/usr/bin/env bash
# Status menu validation with 1,000 upcoming meetings and 20 upload jobs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
cmake --build "$build" --target menu_bench | tail -1
"$build/bench/menu_bench"
