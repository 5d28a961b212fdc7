#!/usr/bin/env bash
# An upload job's bookkeeping per file item, hand-over to report, at 100, 1,000
# and 10,000 items (bench/ledger_bench): the ledger with the amortised
# bookmark file, with its syncs and with them made no-ops, against the old
# per-item removal from the bookmark file (JobFiles::removeBookmarkForPath,
# its first LEDGER_CAP removals where the job is longer), interleaved rounds,
# medians. PASS when the ledger's per-item time at 10,000 is within 1.5x of
# that at 100; FAIL makes the exit status 1 only with BENCH_STRICT=1.
# The files and shared containers go to a fresh folder in LEDGER_DIR (default
# TMPDIR or /tmp, or the build folder where that is tmpfs).
#   bench/ledger.sh [BUILD_DIR]    (LEDGER_ROUNDS, LEDGER_CAP, LEDGER_SIZES, LEDGER_DIR)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$here/build}}
bin=$build/bench/ledger_bench
[ -x "$bin" ] || { echo "ledger: build first (ninja -C $build ledger_bench)" >&2; exit 2; }

base=${LEDGER_DIR:-${TMPDIR:-/tmp}}
if [ "$(stat -f -c %T "$base")" = tmpfs ]; then
  [ -z "${LEDGER_DIR:-}" ] || { echo "ledger: $base is tmpfs; LEDGER_DIR must be on a disk" >&2; exit 2; }
  base=$build
fi
work=$(mktemp -d "$base/ledger-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "ledger: folder $work on $(findmnt -n -o FSTYPE,SOURCE -T "$work" 2>/dev/null || stat -f -c %T "$work")"
# shellcheck disable=SC2086
"$bin" "$work" "${LEDGER_ROUNDS:-3}" "${LEDGER_CAP:-300}" ${LEDGER_SIZES:-100 1000 10000}
