#!/usr/bin/env bash
# 1 GiB stored in Ceph's RADOS Gateway on loopback (tests/support/rgw.sh,
# started for this run and stopped after it), plain HTTP, path addressing:
#   - our storage client with Signature Version 2 and with version 4 (parts of
#     16 MiB, the default; version 4 over HTTP signs each part by its hash,
#     computed ahead while other parts send), and its peak RSS (goal < 64 MiB);
#   - curl -T --aws-sigv4 (one PUT, version 4) with UNSIGNED-PAYLOAD and with
#     the payload's hash (which the gateway then checks, as it checks ours),
#     and s3cmd put (its own multipart upload, 15 MiB parts, version 4 by
#     default) as peers.
# Every object is checked afterwards (size and SHA-256 through botocore).
# Each is timed BENCH_RUNS times (default 3), interleaved; medians count.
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
RGW_BLOCK_SIZE=$(((5 * runs + 4) << 30)) bash "$root/tests/support/rgw.sh" start "$cluster"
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

run() { # NAME KEY COMMAND...: times the command, checks what it stored, then deletes it
  local name=$1 key=$2 stored
  shift 2
  bench_time "$name" "$@" || return 0
  stored=$(tool sha256 "$RGW_BUCKET" "$key")
  [[ $stored == "$((1 << 30)) $sha" ]] || bench_drop "$name" "stored something else: $stored"
  tool delete "$RGW_BUCKET" "$key" >/dev/null
}

cat "$big" >/dev/null
echo "1 GiB to the RADOS Gateway on loopback (gateway up in ${RGW_START_SECONDS} s), $runs rounds"
export S3_ACCESS_KEY_ID=$RGW_ACCESS_KEY S3_SECRET=$RGW_SECRET
curl_sigv4=(curl -sS -f -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" --user "$RGW_ACCESS_KEY:$RGW_SECRET" -T "$big")
for ((i = 0; i < runs; i++)); do
  S3_SIGNATURE=v2 run ours_v2 ours-v2/big-1GiB.bin "$bench_bin" s3 "$endpoint" "$RGW_BUCKET" ours-v2 "$big"
  S3_SIGNATURE=v4 run ours_v4 ours-v4/big-1GiB.bin "$bench_bin" s3 "$endpoint" "$RGW_BUCKET" ours-v4 "$big"
  # curl signs an empty "Expect:" header and then leaves it out: it keeps its 100-continue.
  run curl_sigv4 curl/big.bin "${curl_sigv4[@]}" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
    "http://$endpoint/$RGW_BUCKET/curl/big.bin"
  # The payload hash given (computed beforehand): the gateway checks it as it checks ours.
  run curl_sigv4_sha256 curl-sha/big.bin "${curl_sigv4[@]}" -H "x-amz-content-sha256: $sha" \
    "http://$endpoint/$RGW_BUCKET/curl-sha/big.bin"
  run s3cmd_put s3cmd/big.bin s3cmd -c "$s3cfg" --no-progress --no-check-md5 put "$big" "s3://$RGW_BUCKET/s3cmd/big.bin"
done
for n in ours_v2 ours_v4 curl_sigv4 curl_sigv4_sha256 s3cmd_put; do bench_report $n $((1 << 30)); done
bench_ratio ours_v4 curl_sigv4 0.8; bench_ratio ours_v2 curl_sigv4
bench_ratio ours_v4 curl_sigv4_sha256; bench_ratio ours_v4 s3cmd_put; bench_ratio ours_v4 ours_v2
for n in ours_v2 ours_v4; do bench_rss_line $n; done
echo "  multipart uploads left listed: $(tool uploads "$RGW_BUCKET" | wc -l)"
