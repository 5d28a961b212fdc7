#!/usr/bin/env bash
# Upload throughput and memory of the Agent's storage client against peers in
# the same run, on loopback:
#   - one 1 GiB file and a hand-over of 200 small files,
#   - to s3rver (signed Signature Version 2 PUTs) and to a plain HTTP sink
#     that reads and discards the body,
#   - by our client (storage_bench), curl -T, s3cmd put (s3rver only) and
#     rclone copyto when it is installed.
# Prints seconds, MiB/s, our throughput as a fraction of curl's (goal >= 0.9)
# and our peak RSS during the 1 GiB upload (goal < 64 MiB).
# Usage: bench/upload.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bench_bin="$build/bench/storage_bench"
s3rver="$root/tests/node_modules/.bin/s3rver"
[[ -x $bench_bin ]] || { echo "missing $bench_bin: build first" >&2; exit 1; }
[[ -x $s3rver ]] || { echo "missing $s3rver: run scripts/setup.sh" >&2; exit 1; }

out="$root/bench/out/upload"
mkdir -p "$out/small"
source "$here/../scripts/lib.sh"
big="$out/big-1GiB.bin"
random_file "$big" $((1 << 30))
if [[ $(ls "$out/small" | wc -l) -ne 200 ]]; then
  rm -f "$out/small"/*
  for i in $(seq -w 1 200); do head -c $((40 * 1024 + RANDOM)) /dev/urandom >"$out/small/note-$i.png"; done
fi
small=("$out/small"/*)
small_bytes=$(cat "${small[@]}" | wc -c)

cleanup_more() { rm -rf "$out/s3data"; }

# The sink: HTTP/1.1 with keep-alive, reads every body in 1 MiB pieces, answers 200.
sink_port=$(free_port)
python3 "$here/sink.py" "$sink_port" &
pids+=($!)

s3_port=$(free_port)
rm -rf "$out/s3data"; mkdir -p "$out/s3data"
"$s3rver" --address 127.0.0.1 --port "$s3_port" --directory "$out/s3data" --configure-bucket quorvandel --silent >/dev/null &
pids+=($!)
wait_for_port "$s3_port" && wait_for_port "$sink_port"

# curl with Signature Version 2 headers computed here, the same request our client sends.
sign_args() { # KEY -> curl arguments for a signed PUT of that key
  local key=$1 date sig
  date=$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT')
  sig=$(printf 'PUT\n\n\n%s\nx-amz-acl:public-read\n/quorvandel/%s' "$date" "$key" |
    openssl dgst -sha1 -hmac S3RVER -binary | base64)
  printf '%s\n' -H "Date: $date" -H "Authorization: AWS S3RVER:$sig" -H "x-amz-acl: public-read" -H "Expect:"
}
curl_args=()
curl_s3_args() { # PREFIX FILE...: signs ahead (outside the timing) into curl_args; one curl process
  local prefix=$1; shift
  local first=1 f
  curl_args=()
  for f in "$@"; do
    [[ $first -eq 1 ]] || curl_args+=(--next)
    first=0
    mapfile -t signed < <(sign_args "$prefix/$(basename "$f")")
    curl_args+=(-sS -f -o /dev/null "${signed[@]}" -T "$f" "http://127.0.0.1:$s3_port/quorvandel/$prefix/$(basename "$f")")
  done
}
curl_sink() { # FILE...
  local args=() first=1 f
  for f in "$@"; do
    [[ $first -eq 1 ]] || args+=(--next)
    first=0
    args+=(-sS -f -o /dev/null -H "Expect:" -T "$f" "http://127.0.0.1:$sink_port/$(basename "$f")")
  done
  curl "${args[@]}"
}

s3cfg="$out/s3cfg"
cat >"$s3cfg" <<EOF
[default]
access_key = S3RVER
secret_key = S3RVER
host_base = 127.0.0.1:$s3_port
host_bucket = 127.0.0.1:$s3_port
use_https = False
EOF

declare -A seconds
rss_kib=""
run() { # NAME COMMAND...: wall-clock seconds of the command, output kept in $out/NAME.log
  local name=$1; shift
  local start end
  start=$(date +%s.%N)
  if ! "$@" >"$out/$name.log" 2>&1; then
    echo "  $name FAILED: $(tail -3 "$out/$name.log")"
    seconds[$name]=""
    return
  fi
  end=$(date +%s.%N)
  seconds[$name]=$(echo "$end - $start" | bc -l)
}
report() { # NAME BYTES
  local s=${seconds[$1]}
  [[ -n $s ]] || return 0
  printf '  %-22s %8.2f s %9.1f MiB/s\n' "$1" "$s" "$(echo "$2 / 1048576 / $s" | bc -l)"
}
ratio() { # OURS PEER: our throughput as a fraction of the peer's
  local a=${seconds[$1]} b=${seconds[$2]}
  [[ -n $a && -n $b ]] || { echo "  $1 / $2: n/a"; return 0; }
  printf '  throughput %s / %s = %.2f\n' "$1" "$2" "$(echo "$b / $a" | bc -l)"
}
clear_bucket() { rm -rf "$out/s3data/quorvandel/"*; }

cat "$big" >/dev/null # into the page cache, for every contender alike
big_bytes=$((1 << 30))

echo "1 GiB file, plain HTTP sink on loopback"
run sink_ours_big /usr/bin/time -f "max_rss_kib=%M" "$bench_bin" http "http://127.0.0.1:$sink_port" "$big"
rss_kib=$(grep -o 'max_rss_kib=[0-9]*' "$out/sink_ours_big.log" | cut -d= -f2 || true)
run sink_curl_big curl_sink "$big"
report sink_ours_big $big_bytes; report sink_curl_big $big_bytes
ratio sink_ours_big sink_curl_big

echo "1 GiB file, s3rver"
# s3rver 3.5.0 refuses correctly signed multipart requests, so the file goes as one PUT.
run s3_ours_big env S3_MULTIPART_THRESHOLD=$((5 << 30)) "$bench_bin" s3 "127.0.0.1:$s3_port" quorvandel ours "$big"; clear_bucket
curl_s3_args curl "$big"
run s3_curl_big curl "${curl_args[@]}"; clear_bucket
run s3_s3cmd_big s3cmd -c "$s3cfg" --disable-multipart --no-progress put "$big" s3://quorvandel/s3cmd/; clear_bucket
report s3_ours_big $big_bytes; report s3_curl_big $big_bytes; report s3_s3cmd_big $big_bytes
ratio s3_ours_big s3_curl_big; ratio s3_ours_big s3_s3cmd_big

echo "200 small files ($((small_bytes / 1024)) KiB), one after another"
run sink_ours_small "$bench_bin" http "http://127.0.0.1:$sink_port" "${small[@]}"
run sink_curl_small curl_sink "${small[@]}"
run s3_ours_small "$bench_bin" s3 "127.0.0.1:$s3_port" quorvandel ours "${small[@]}"
curl_s3_args curl "${small[@]}"
run s3_curl_small curl "${curl_args[@]}"
run s3_s3cmd_small s3cmd -c "$s3cfg" --no-progress put "${small[@]}" s3://quorvandel/s3cmd/
for n in sink_ours_small sink_curl_small s3_ours_small s3_curl_small s3_s3cmd_small; do report $n "$small_bytes"; done
ratio sink_ours_small sink_curl_small; ratio s3_ours_small s3_curl_small; ratio s3_ours_small s3_s3cmd_small

if command -v rclone >/dev/null; then
  echo "rclone copyto (1 GiB, s3rver)"
  export RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Other RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=S3RVER \
    RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=S3RVER RCLONE_CONFIG_BENCH_ENDPOINT="http://127.0.0.1:$s3_port" \
    RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true
  run s3_rclone_big rclone copyto "$big" bench:quorvandel/rclone/big.bin; clear_bucket
  report s3_rclone_big $big_bytes; ratio s3_ours_big s3_rclone_big
else
  echo "rclone: not installed, skipped"
fi

echo "peak RSS of our uploader during the 1 GiB upload: $((rss_kib / 1024)) MiB (goal < 64 MiB)"
