#!/usr/bin/env bash
# An upload while the status menu is validated in a loop keeps at least 0.95
# of its throughput: the Agent's storage client uploads one file on loopback,
# 1 GiB to a plain HTTP sink that reads and discards the body and 256 MiB to
# s3rver (MENU_UPLOAD_MIB, MENU_UPLOAD_S3_MIB to change them), with the main thread idle and while it
# validates the menu without pause (1,000 meetings, a main app answering the
# meetings request); the two are measured in alternating rounds of one run and
# their median throughputs compared.
# Usage: bench/menu-upload.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-${BUILD_DIR:-$root/build}}" && pwd)
cmake --build "$build" --target menu_upload_bench | tail -1
bench_bin="$build/bench/menu_upload_bench"
s3rver="$root/tests/node_modules/.bin/s3rver"
[[ -x $s3rver ]] || { echo "missing $s3rver: run scripts/setup.sh" >&2; exit 1; }
rounds=${MENU_UPLOAD_ROUNDS:-3}
mib=${MENU_UPLOAD_MIB:-1024}

out="$root/bench/out/menu-upload"
mkdir -p "$out"
big="$out/upload-${mib}MiB.bin"
if [[ ! -f $big || $(stat -c %s "$big") -ne $((mib << 20)) ]]; then
  head -c $((mib << 20)) /dev/urandom >"$big"
fi
cat "$big" >/dev/null # into the page cache

source "$(dirname "$0")/../scripts/lib.sh"
cleanup_more() { rm -rf "$out/s3data"; }

# The sink: HTTP/1.1 with keep-alive, reads every body in 1 MiB pieces, answers 200.
sink_port=$(free_port)
python3 "$(dirname "$0")/sink.py" "$sink_port" &
pids+=($!)

s3_port=$(free_port)
rm -rf "$out/s3data"
mkdir -p "$out/s3data"
"$s3rver" --address 127.0.0.1 --port "$s3_port" --directory "$out/s3data" --configure-bucket quorvandel --silent >/dev/null &
pids+=($!)
wait_for_port "$s3_port" && wait_for_port "$sink_port"

echo "${mib} MiB upload to a plain HTTP sink on loopback, $rounds rounds"
"$bench_bin" http "http://127.0.0.1:$sink_port" "$big" "$rounds"
# Version 4 signatures: s3rver refuses the version 2 multipart upload that
# files above the multipart threshold take.
s3_mib=${MENU_UPLOAD_S3_MIB:-256}
s3_file="$out/upload-${s3_mib}MiB.bin"
[[ -f $s3_file && $(stat -c %s "$s3_file") -eq $((s3_mib << 20)) ]] || head -c $((s3_mib << 20)) "$big" >"$s3_file"
echo "${s3_mib} MiB upload to s3rver (version 4, multipart), $rounds rounds"
S3_SIGNATURE=v4 "$bench_bin" s3 "127.0.0.1:$s3_port" quorvandel "$s3_file" "$rounds"
