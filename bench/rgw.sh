#!/usr/bin/env bash
# 1 GiB stored in Ceph's RADOS Gateway on loopback (tests/support/rgw.sh,
# started for this run and stopped after it), plain HTTP, path addressing:
#   - our storage client with Signature Version 2 and with version 4 (parts of
#     16 MiB, the default; version 4 over HTTP signs each part by its hash,
#     computed ahead while other parts send), and its peak RSS (goal < 64 MiB);
#   - curl -T --aws-sigv4 (one PUT, version 4) and s3cmd put (its own
#     multipart upload, 15 MiB parts, version 4 by default) as peers.
# Every object is checked afterwards (size and SHA-256 through botocore).
# Each is timed BENCH_RUNS times (default 3), interleaved, and the best time
# counts, so that a busy moment of the machine weighs on no single peer.
# Prints seconds, MiB/s and ratios; goal: version 4 over HTTP >= 0.8 of curl.
# Usage: bench/rgw.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
source "$here/../scripts/lib.sh"
storage_bench_setup rgw "${1:-}"
sha=$(sha256sum "$big" | cut -d' ' -f1)

cluster="$out/cluster"
cleanup_more() { bash "$root/tests/support/rgw.sh" stop "$cluster"; }
runs=${BENCH_RUNS:-3}
# Room for every copy: objects written over are reclaimed only later.
RGW_BLOCK_SIZE=$(((4 * runs + 4) << 30)) bash "$root/tests/support/rgw.sh" start "$cluster"
# shellcheck disable=SC1091
source "$cluster/rgw.env"
endpoint=$RGW_HTTP
tool() { /usr/bin/python3 "$root/tests/support/s3tool.py" "http://$endpoint" "$RGW_ACCESS_KEY" "$RGW_SECRET" "$@"; }

s3cfg="$out/s3cfg"
cat >"$s3cfg" <<EOF
[default]
access_key = $RGW_ACCESS_KEY
secret_key = $RGW_SECRET
host_base = $endpoint
host_bucket = $endpoint
use_https = False
signature_v2 = False
EOF

declare -A seconds rss
declare -A failed
run() { # NAME KEY COMMAND...: keeps the best time and the highest peak RSS
  local name=$1 key=$2; shift 2
  [[ -z ${failed[$name]:-} ]] || return 0
  local start end
  start=$(date +%s.%N)
  if ! /usr/bin/time -f "max_rss_kib=%M" "$@" >"$out/$name.log" 2>&1; then
    echo "  $name FAILED: $(tail -3 "$out/$name.log")"; failed[$name]=1; seconds[$name]=""; return
  fi
  end=$(date +%s.%N)
  local stored
  stored=$(tool sha256 "$RGW_BUCKET" "$key")
  if [[ $stored != "$((1 << 30)) $sha" ]]; then
    echo "  $name stored something else: $stored"; failed[$name]=1; seconds[$name]=""; return
  fi
  local took kib
  took=$(echo "$end - $start" | bc -l)
  kib=$(grep -o 'max_rss_kib=[0-9]*' "$out/$name.log" | cut -d= -f2)
  if [[ -z ${seconds[$name]:-} ]] || (($(echo "$took < ${seconds[$name]}" | bc -l))); then
    seconds[$name]=$took
  fi
  ((kib > ${rss[$name]:-0})) && rss[$name]=$kib
  tool delete "$RGW_BUCKET" "$key" >/dev/null
}
report() { # NAME
  local s=${seconds[$1]}
  [[ -n $s ]] || return 0
  printf '  %-16s %7.2f s %8.1f MiB/s  peak RSS %5d MiB\n' "$1" "$s" "$(echo "1024 / $s" | bc -l)" "$((${rss[$1]:-0} / 1024))"
}
ratio() { # A B: A's throughput as a fraction of B's
  local a=${seconds[$1]} b=${seconds[$2]}
  [[ -n $a && -n $b ]] || { echo "  $1 / $2: n/a"; return 0; }
  printf '  throughput %s / %s = %.2f\n' "$1" "$2" "$(echo "$b / $a" | bc -l)"
}

cat "$big" >/dev/null
echo "1 GiB to the RADOS Gateway on loopback (gateway up in ${RGW_START_SECONDS} s), best of $runs"
export S3_ACCESS_KEY_ID=$RGW_ACCESS_KEY S3_SECRET=$RGW_SECRET
for ((i = 0; i < runs; i++)); do
  S3_SIGNATURE=v2 run ours_v2 ours-v2/big-1GiB.bin "$bench_bin" s3 "$endpoint" "$RGW_BUCKET" ours-v2 "$big"
  S3_SIGNATURE=v4 run ours_v4 ours-v4/big-1GiB.bin "$bench_bin" s3 "$endpoint" "$RGW_BUCKET" ours-v4 "$big"
  # curl signs an empty "Expect:" header and then leaves it out: it keeps its 100-continue.
  run curl_sigv4 curl/big.bin curl -sS -f -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" \
    --user "$RGW_ACCESS_KEY:$RGW_SECRET" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
    -T "$big" "http://$endpoint/$RGW_BUCKET/curl/big.bin"
  run s3cmd_put s3cmd/big.bin s3cmd -c "$s3cfg" --no-progress --no-check-md5 put "$big" "s3://$RGW_BUCKET/s3cmd/big.bin"
done
for n in ours_v2 ours_v4 curl_sigv4 s3cmd_put; do report $n; done
ratio ours_v4 curl_sigv4; ratio ours_v2 curl_sigv4; ratio ours_v4 s3cmd_put; ratio ours_v4 ours_v2
for n in ours_v2 ours_v4; do
  [[ -n ${rss[$n]:-} ]] && printf '  %s peak RSS %d MiB (goal < 64)\n' "$n" "$((${rss[$n]} / 1024))"
done
echo "  multipart uploads left listed: $(tool uploads "$RGW_BUCKET" | wc -l)"
