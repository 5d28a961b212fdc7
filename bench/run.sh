#!/usr/bin/env bash
# Runs the named benchmarks (bench/NAME.sh), or all of them.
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
  echo "== $name"
  bash "$here/$name.sh"
done
