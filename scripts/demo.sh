#!/usr/bin/env bash
# The main job: builds the Agent and starts it for a short look. It grows into
# the whole upload flow as the upload side lands.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
./build/apps/quorvandel-agent --version
