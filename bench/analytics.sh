#!/usr/bin/env bash
# One pass of the analytics queue over queued records against a local
# analytics service (answering 200 to all, then 400 to every other record):
# wall time, CPU time and how often the events file is written, the Agent's
# coalesced removals against a rewrite after every change.
#   bench/analytics.sh [BUILD_DIR]    (ANALYTICS_RECORDS, ANALYTICS_PEER_RECORDS)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$here/build}}
bench=$build/bench/analytics_bench
[ -x "$bench" ] || { echo "analytics: build first (ninja -C $build analytics_bench)" >&2; exit 2; }
records=${ANALYTICS_RECORDS:-10000}
peer=${ANALYTICS_PEER_RECORDS:-1000}

echo "== analytics, the Agent's way, $records records"
"$bench" "$records" coalesced
echo
echo "== analytics, against a rewrite per change (the peer), $peer records"
"$bench" "$peer" both
