#!/usr/bin/env bash
# Runs benchmarks: bench/run.sh [NAME...] runs bench/NAME.sh for each NAME,
# or every bench/*.sh when none is named. Each script prints its figures and
# the ratios against the peers it measured in the same run.
# BUILD_DIR names the build to use (default: build).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export BUILD_DIR=${BUILD_DIR:-$(cd "$here/.." && pwd)/build}

names=("$@")
if ((${#names[@]} == 0)); then
  for script in "$here"/*.sh; do
    name=$(basename "$script" .sh)
    [ "$name" = run ] || names+=("$name")
  done
fi

status=0
for name in "${names[@]}"; do
  script="$here/$name.sh"
  if [ ! -f "$script" ]; then
    echo "bench: no benchmark named $name (no $script)" >&2
    status=2
    continue
  fi
  echo "== $name"
  bash "$script" "$BUILD_DIR" || { echo "bench: $name failed" >&2; status=1; }
done
exit $status
