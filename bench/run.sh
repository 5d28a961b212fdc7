#!/usr/bin/env bash
# Runs the benchmarks: bench/run.sh [NAME...] runs bench/NAME.sh (all when none given).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
names=("$@")
if ((${#names[@]} == 0)); then
  for script in "$here"/*.sh; do
    name=$(basename "$script" .sh)
    [ "$name" = run ] || names+=("$name")
  done
fi
for name in "${names[@]}"; do
  bash "$here/$name.sh"
done
