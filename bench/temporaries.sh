#!/usr/bin/env bash
# The start-up's removal of upload leftovers (bench/temporaries_bench)
# against rm -rf of the same tree, in the same run:
#   - 25 earlier runs' worth: 250 item folders of two files each;
#   - a huge leftover: 200,000 files, of which the start looks at 10,000 names
#     (rm -rf is timed on all of them: what an unbounded removal would cost);
#   - a deep chain (2,000 folders), which the start leaves below its depth.
# Usage: bench/temporaries.sh [BUILD_DIR]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
bin=$build/bench/temporaries_bench
[[ -x $bin ]] || { echo "temporaries: $bin is missing (build with QV_BUILD_BENCH=ON)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "temporaries: python3 is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# make KIND ROOT: the leftovers of one kind in ROOT/quorvandel-$UID/uploads.
make() { python3 - "$1" "$2/quorvandel-$(id -u)/uploads" <<'PY'
import os, sys, uuid
kind, area = sys.argv[1], sys.argv[2]
os.makedirs(area, mode=0o700)
os.chmod(os.path.dirname(area), 0o700)
def name(): return str(uuid.uuid4()).upper()
if kind == "runs":
    for r in range(25):
        run = os.path.join(area, name())
        for e in range(10):
            entry = os.path.join(run, name())
            os.makedirs(entry)
            for f in ("a_thumb.png", name() + ".jpg"):
                open(os.path.join(entry, f), "wb").write(b"x" * 2000)
elif kind == "huge":
    entry = os.path.join(area, name(), name())
    os.makedirs(entry)
    for f in range(200000):
        open(os.path.join(entry, "%d.jpg" % f), "wb").close()
elif kind == "deep":
    path = os.path.join(area, name())
    os.makedirs(path)
    for d in range(2000):
        path = os.path.join(path, "d")
        os.mkdir(path)
PY
}

for kind in runs huge deep; do
  make "$kind" "$work/agent"
  make "$kind" "$work/rm"
  agent_ms=$("$bin" "$work/agent" | awk '/^ms/ { print $2 }')
  left=$(find "$work/agent/quorvandel-$(id -u)/uploads" -mindepth 1 | wc -l)
  start=$(now_ms)
  rm -rf "$work/rm/quorvandel-$(id -u)/uploads"
  rm_ms=$(( $(now_ms) - start ))
  echo "temporaries $kind: agent_ms $agent_ms (names left $left) rm_rf_ms $rm_ms"
  rm -rf "$work/agent" "$work/rm"
done
