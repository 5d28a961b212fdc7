#!/usr/bin/env bash
# The whole upload path of the Agent against curl in the same run, on loopback:
# a 1 GiB file handed to the running quorvandel-agent through
# `quorvandel-agentctl upload`, stored in s3rver, against `curl -T` of the same
# file with the same signed PUT to the same s3rver. Prints seconds, MiB/s,
# the Agent's throughput as a fraction of curl's (goal >= 0.9) and the
# Agent's peak RSS over its whole life, start-up included (goal < 64 MiB),
# for a 64 MiB and a 1 GiB file, so that the memory shows it does not follow
# the file's size.
# Usage: bench/upload-agent.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
agent_bin="$build/apps/quorvandel-agent"
ctl_bin="$build/apps/quorvandel-agentctl"
s3rver="$root/tests/node_modules/.bin/s3rver"
for f in "$agent_bin" "$ctl_bin"; do [[ -x $f ]] || { echo "missing $f: build first" >&2; exit 1; }; done
[[ -x $s3rver ]] || { echo "missing $s3rver: run scripts/setup.sh" >&2; exit 1; }

out="$root/bench/out/upload-agent"
mkdir -p "$out"
make_file() { # PATH BYTES
  [[ -f $1 && $(stat -c %s "$1") -eq $2 ]] || head -c "$2" /dev/urandom >"$1"
}
big="$out/big-1GiB.bin"
mid="$out/mid-64MiB.bin"
make_file "$big" $((1 << 30))
make_file "$mid" $((64 << 20))

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvandel-bench.XXXXXX")
source "$root/scripts/lib.sh"
cleanup_more() { rm -rf "$scratch"; }

port=$(free_port)
mkdir -p "$scratch"/{s3,runtime,config,data,tmp}
chmod 700 "$scratch/runtime"
"$s3rver" --address 127.0.0.1 --port "$port" --directory "$scratch/s3" --configure-bucket quorvandel --silent >/dev/null &
pids+=($!)
wait_for_port "$port"
# A loopback sink that answers the multipart requests, for the sparse 6 GiB file
# (s3rver would refuse its parts and write 6 GiB to disk).
sink_port=$(free_port)
python3 "$here/sink.py" "$sink_port" &
pids+=($!)
wait_for_port "$sink_port"
sparse="$scratch/sparse-6GiB.bin"
truncate -s 6G "$sparse"

now() { date +%s.%N; }
calc() { python3 -c "print($1)"; }

curl_put() { # FILE KEY
  local date sig
  date=$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT')
  sig=$(printf 'PUT\n\n\n%s\nx-amz-acl:public-read\n/quorvandel/%s' "$date" "$2" |
    openssl dgst -sha1 -hmac S3RVER -binary | base64)
  curl -sf -o /dev/null -T "$1" -H "Date: $date" -H "Authorization: AWS S3RVER:$sig" \
    -H "x-amz-acl: public-read" -H "Expect:" "http://127.0.0.1:$port/quorvandel/$2"
}

# One Agent per file, so that each peak RSS belongs to one upload.
agent_upload() { # FILE [PORT [MULTIPART_THRESHOLD]] -> "seconds peak_kib"
  local file=$1 endpoint_port=${2:-$port} threshold=${3:-5GiB} pid start end hwm
  (
    export XDG_RUNTIME_DIR=$scratch/runtime XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data
    export TMPDIR=$scratch/tmp QUORVANDEL_AGENT_CONFIG=$scratch/config/none.conf
    export QT_QPA_PLATFORM=offscreen QUORVANDEL_NETWORK_REACHABILITY=unreachable
    export QUORVANDEL_S3_ENDPOINT=127.0.0.1:$endpoint_port QUORVANDEL_S3_SECURE=false QUORVANDEL_S3_ADDRESSING=path
    export QUORVANDEL_S3_ACCESS_KEY_ID=S3RVER QUORVANDEL_S3_SECRET_ACCESS_KEY=S3RVER
    # s3rver 3.5.0 refuses correctly signed multipart requests (it signs "?uploads="),
    # so the whole-file comparison with curl stays with single PUTs there.
    export QUORVANDEL_S3_MULTIPART_THRESHOLD=$threshold
    "$agent_bin" 2>"$scratch/agent.log" &
    pid=$!
    for _ in $(seq 100); do [[ -S $XDG_RUNTIME_DIR/quorvandel/com.quorvandel.Agent.socket ]] && break; sleep 0.1; done
    start=$(now)
    "$ctl_bin" upload --quiet --user bench --meeting "m$RANDOM" "$file" >/dev/null
    end=$(now)
    hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
    "$ctl_bin" terminate --wait >/dev/null
    wait "$pid" 2>/dev/null || true
    echo "$(calc "$end - $start") $hwm"
  )
}

report() { # LABEL BYTES SECONDS
  printf '%-34s %8.2f s %9.1f MiB/s\n' "$1" "$3" "$(calc "$2 / 1048576 / $3")"
}

echo "upload-agent: s3rver 3.5.0 on 127.0.0.1:$port"
bytes=$(stat -c %s "$big")
# Interleaved, the better of two runs each counts: the page cache is warm for both.
c1s=$(now); curl_put "$big" bench/curl-1.bin; c1e=$(now)
read -r a1_s a1_kib < <(agent_upload "$big")
c2s=$(now); curl_put "$big" bench/curl-2.bin; c2e=$(now)
read -r a2_s a2_kib < <(agent_upload "$big")
rm -rf "$scratch/s3/quorvandel/bench"
curl_s=$(calc "min($c1e - $c1s, $c2e - $c2s)")
agent_s=$(calc "min($a1_s, $a2_s)")
agent_kib=$(calc "max($a1_kib, $a2_kib)")
read -r mid_s mid_kib < <(agent_upload "$mid")

report "curl -T, 1 GiB (best of 2)" "$bytes" "$curl_s"
report "agent via agentctl (best of 2)" "$bytes" "$agent_s"
printf 'throughput ratio agent/curl:         %.2f (goal >= 0.9)\n' "$(calc "$curl_s / $agent_s")"
printf 'agent peak RSS, 1 GiB upload:        %.1f MiB (goal < 64 MiB; ratio to goal %.2f)\n' \
  "$(calc "$agent_kib / 1024")" "$(calc "$agent_kib / 1024 / 64")"
printf 'agent peak RSS, 64 MiB upload:       %.1f MiB (1 GiB / 64 MiB ratio %.2f)\n' \
  "$(calc "$mid_kib / 1024")" "$(calc "$agent_kib / $mid_kib")"
read -r sparse_s sparse_kib < <(agent_upload "$sparse" "$sink_port" 64MiB)
printf 'agent peak RSS, sparse 6 GiB in parts: %.1f MiB in %.1f s (6 GiB / 1 GiB ratio %.2f: flat is ~1)\n' \
  "$(calc "$sparse_kib / 1024")" "$sparse_s" "$(calc "$sparse_kib / $agent_kib")"
