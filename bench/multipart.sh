#!/usr/bin/env bash
# Uploads of the Agent's storage client against curl in the same run, on
# loopback, to a sink that speaks the multipart requests (answers uploads,
# parts with ETags, complete, abort; reads and discards bodies):
#   - 1 GiB as one PUT and in parts of 16 MiB (the defaults), with version 2
#     and with version 4 over HTTP (each part signed by its hash), by our
#     client, and as one PUT by curl -T;
#   - a sparse 6 GiB file (truncate -s) in parts, with our peak RSS, which must
#     not grow with the file.
# Each peer runs BENCH_RUNS times (default 3), interleaved; medians count.
# Goals: single PUT and multipart >= 0.9 of curl, peak RSS < 64 MiB.
# Usage: bench/multipart.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/lib.sh"
storage_bench_setup multipart "${1:-}"
sparse="$out/sparse-6GiB.bin"
rm -f "$sparse"; truncate -s 6G "$sparse"
runs=${BENCH_RUNS:-3}

cleanup_more() { rm -f "$sparse"; }

sink_port=$(free_port)
python3 "$here/sink.py" "$sink_port" &
pids+=($!)
wait_for_port "$sink_port"
sink="127.0.0.1:$sink_port"

# Into the page cache, for every peer alike (a hole is read as zeros the
# first time it is cached, so the first reader of the sparse file pays more).
cat "$big" "$sparse" >/dev/null
gib=$((1 << 30))
echo "1 GiB file, multipart-aware sink on loopback, $runs rounds"
for ((i = 0; i < runs; i++)); do
  S3_MULTIPART_THRESHOLD=$((8 << 30)) bench_time single_put "$bench_bin" s3 "$sink" quorvandel ours "$big" || true
  bench_time multipart "$bench_bin" s3 "$sink" quorvandel ours "$big" || true
  S3_SIGNATURE=v4 bench_time multipart_v4_http "$bench_bin" s3 "$sink" quorvandel ours "$big" || true
  bench_time curl_put curl -sS -f -o /dev/null -H "Expect:" -T "$big" "http://$sink/quorvandel/curl/big.bin" || true
done
for n in single_put multipart multipart_v4_http curl_put; do bench_report $n $gib; done
bench_ratio single_put curl_put 0.9; bench_ratio multipart curl_put 0.9
bench_ratio multipart_v4_http curl_put; bench_ratio multipart_v4_http multipart

echo "sparse 6 GiB file in parts of 16 MiB, $runs rounds"
for ((i = 0; i < runs; i++)); do
  bench_time sparse_multipart "$bench_bin" s3 "$sink" quorvandel ours "$sparse" || true
  bench_time sparse_curl curl -sS -f -o /dev/null -H "Expect:" -T "$sparse" "http://$sink/quorvandel/curl/sparse.bin" || true
done
bench_report sparse_multipart $((6 * gib)); bench_report sparse_curl $((6 * gib))
bench_ratio sparse_multipart sparse_curl 0.9
for n in single_put multipart multipart_v4_http sparse_multipart; do bench_rss_line $n; done
if [[ -n ${bench_rss[sparse_multipart]:-} && -n ${bench_rss[multipart]:-} ]]; then
  printf '  peak RSS 6 GiB / 1 GiB multipart = %.2f (flat memory: ~1)\n' "$(echo "${bench_rss[sparse_multipart]} / ${bench_rss[multipart]}" | bc -l)"
fi
