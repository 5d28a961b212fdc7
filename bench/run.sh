#!/usr/bin/env bash
# Runs benchmarks: bench/run.sh [NAME...] runs bench/NAME.sh for each name
# (all of them without names). Each prints its figures and its ratios against
# the peers it measures in the same run. BUILD_DIR picks the build (./build).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
  for script in "$here"/*.sh; do
    name=$(basename "$script" .sh)
    [[ $name == run ]] || names+=("$name")
  done
fi
status=0
for name in "${names[@]}"; do
  echo "== $name"
  bash "$here/$name.sh" "$build" || status=1
done
exit $status
