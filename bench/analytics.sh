#!/usr/bin/env bash
# The analytics queue, two ways:
# - one pass over queued records against a local analytics service: wall
#   time, CPU time, requests and file writes, against one request per record
#   (the peer, in the same run) and against the figures of the pass before
#   batches;
# - online calls: 10,000 track calls made while the network is reachable, until
#   the service has them all: requests, wall time and CPU time, against
#   @segment/analytics-node making the same calls (the peer, in the same run;
#   it needs npm install in tests/);
# - track calls queued one by one over the app link by the real Agent while
#   offline: the app link's answer time (median, max), the Agent's file
#   writes and bytes, against an earlier build of the Agent (the peer).
#   ANALYTICS_BEFORE=REV builds that revision's Agent (once, in
#   BUILD_DIR/before-REV) as the peer; QV_BENCH_BEFORE_AGENT names one built
#   elsewhere; with neither, the figures recorded for the build before the
#   journal stand in.
#   bench/analytics.sh [BUILD_DIR]    (ANALYTICS_RECORDS, ANALYTICS_PEER_RECORDS, ANALYTICS_ONLINE,
#                                      ANALYTICS_QUEUED, ANALYTICS_BEFORE_QUEUED,
#                                      ANALYTICS_COUNTED)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$here/build}}
bench=$build/bench/analytics_bench
queueing=$build/bench/analytics_queueing_bench
for program in "$bench" "$queueing"; do
  [ -x "$program" ] || { echo "analytics: build first (ninja -C $build $(basename "$program"))" >&2; exit 2; }
done
records=${ANALYTICS_RECORDS:-10000}
peer=${ANALYTICS_PEER_RECORDS:-$records}
SEGMENT_NODE_SCRIPT=$here/tests/analytics/segment_node.js "$bench" "$records" "$peer" "${ANALYTICS_ONLINE:-10000}"

if [ -n "${ANALYTICS_BEFORE:-}" ] && [ -z "${QV_BENCH_BEFORE_AGENT:-}" ]; then
  rev=$(git -C "$here" rev-parse --short "$ANALYTICS_BEFORE")
  before=$build/before-$rev
  if [ ! -x "$before/build/apps/quorvandel-agent" ]; then
    rm -rf "$before" && mkdir -p "$before/src"
    git -C "$here" archive "$rev" | tar -x -C "$before/src"
    cmake -S "$before/src" -B "$before/build" -G Ninja -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
    cmake --build "$before/build" -j4 --target quorvandel-agent >/dev/null
  fi
  export QV_BENCH_BEFORE_AGENT=$before/build/apps/quorvandel-agent
fi
"$queueing" "$build/apps/quorvandel-agent" "${ANALYTICS_QUEUED:-10000}" "${ANALYTICS_BEFORE_QUEUED:-2000}" \
  "${ANALYTICS_COUNTED:-500}"
