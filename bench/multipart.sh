#!/usr/bin/env bash
# Multipart uploads of the Agent's storage client against peers in the same
# run, on loopback, to a sink that speaks the multipart requests (answers
# uploads, parts with ETags, complete, abort; reads and discards bodies):
#   - 1 GiB as one PUT and in parts of 16 MiB (the defaults), by our client,
#     and as one PUT by curl -T;
#   - a sparse 6 GiB file (truncate -s) in parts, with our peak RSS, which must
#     not grow with the file (goal < 64 MiB).
# Prints seconds, MiB/s and ratios.
# Usage: bench/multipart.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
source "$here/../scripts/lib.sh"
storage_bench_setup multipart "${1:-}"
sparse="$out/sparse-6GiB.bin"
rm -f "$sparse"; truncate -s 6G "$sparse"

cleanup_more() { rm -f "$sparse"; }

sink_port=$(free_port)
python3 "$here/sink.py" "$sink_port" &
pids+=($!)
wait_for_port "$sink_port"

declare -A seconds rss
run() { # NAME COMMAND...
  local name=$1; shift
  local start end
  start=$(date +%s.%N)
  if ! /usr/bin/time -f "max_rss_kib=%M" "$@" >"$out/$name.log" 2>&1; then
    echo "  $name FAILED: $(tail -3 "$out/$name.log")"; seconds[$name]=""; return
  fi
  end=$(date +%s.%N)
  seconds[$name]=$(echo "$end - $start" | bc -l)
  rss[$name]=$(grep -o 'max_rss_kib=[0-9]*' "$out/$name.log" | cut -d= -f2)
}
report() { # NAME BYTES
  local s=${seconds[$1]}
  [[ -n $s ]] || return 0
  printf '  %-20s %8.2f s %9.1f MiB/s  peak RSS %5d MiB\n' "$1" "$s" "$(echo "$2 / 1048576 / $s" | bc -l)" "$((${rss[$1]:-0} / 1024))"
}
ratio() { # A B: A's throughput as a fraction of B's
  local a=${seconds[$1]} b=${seconds[$2]}
  [[ -n $a && -n $b ]] || { echo "  $1 / $2: n/a"; return 0; }
  printf '  throughput %s / %s = %.2f\n' "$1" "$2" "$(echo "$b / $a" | bc -l)"
}

cat "$big" >/dev/null
gib=$((1 << 30))
echo "1 GiB file, multipart-aware sink on loopback"
S3_MULTIPART_THRESHOLD=$((8 << 30)) run single_put "$bench_bin" s3 "127.0.0.1:$sink_port" quorvandel ours "$big"
run multipart "$bench_bin" s3 "127.0.0.1:$sink_port" quorvandel ours "$big"
S3_SIGNATURE=v4 run multipart_v4_http "$bench_bin" s3 "127.0.0.1:$sink_port" quorvandel ours "$big"
run curl_put curl -sS -f -o /dev/null -H "Expect:" -T "$big" "http://127.0.0.1:$sink_port/quorvandel/curl/big.bin"
for n in single_put multipart multipart_v4_http curl_put; do report $n $gib; done
ratio multipart single_put; ratio multipart curl_put; ratio single_put curl_put; ratio multipart_v4_http multipart

echo "sparse 6 GiB file in parts of 16 MiB"
run sparse_multipart "$bench_bin" s3 "127.0.0.1:$sink_port" quorvandel ours "$sparse"
run sparse_curl curl -sS -f -o /dev/null -H "Expect:" -T "$sparse" "http://127.0.0.1:$sink_port/quorvandel/curl/sparse.bin"
report sparse_multipart $((6 * gib)); report sparse_curl $((6 * gib))
ratio sparse_multipart sparse_curl
if [[ -n ${rss[sparse_multipart]:-} && -n ${rss[multipart]:-} ]]; then
  printf '  peak RSS 6 GiB / 1 GiB multipart = %.2f (flat memory: ~1)\n' "$(echo "${rss[sparse_multipart]} / ${rss[multipart]}" | bc -l)"
fi
