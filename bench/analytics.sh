#!/usr/bin/env bash
# One pass of the analytics queue over queued records against a local
# analytics service: wall time, CPU time, requests and file writes, against
# one request per record (the peer, in the same run) and against the figures
# of the pass before batches.
#   bench/analytics.sh [BUILD_DIR]    (ANALYTICS_RECORDS, ANALYTICS_PEER_RECORDS)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$here/build}}
bench=$build/bench/analytics_bench
[ -x "$bench" ] || { echo "analytics: build first (ninja -C $build analytics_bench)" >&2; exit 2; }
records=${ANALYTICS_RECORDS:-10000}
peer=${ANALYTICS_PEER_RECORDS:-$records}
"$bench" "$records" "$peer"
