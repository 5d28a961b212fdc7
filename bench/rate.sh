#!/usr/bin/env bash
# The upper upload rates (s3.max_rate, s3.max_rate_in_meeting) of the real
# Agent, on loopback, against a sink that stamps every byte it reads
# (bench/rate_sink.py): a 64 MiB file handed over through the app link
# (bench/rate_bench.cpp), as one PUT and in parts (three in flight), at a
# fixed rate, in a meeting, and with a meeting that starts and ends in the
# middle of the upload. Prints the rate that arrived in each stretch against
# the rate wanted (goal: within 10 %), how long after each meeting change the
# old rate went on, counted from the main app's call (goal: under 1 s), and
# the same upload without a limit, the peer that shows the limit is what
# holds it back.
# Usage: bench/rate.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
agent_bin="$build/apps/quorvandel-agent"
driver="$build/bench/rate_bench"
for f in "$agent_bin" "$driver"; do [[ -x $f ]] || { echo "missing $f: build first" >&2; exit 1; }; done
source "$root/scripts/lib.sh"

out="$root/bench/out/rate"
mkdir -p "$out"
file="$out/64MiB.bin"
[[ -f $file && $(stat -c %s "$file") -eq $((64 << 20)) ]] || head -c $((64 << 20)) /dev/urandom >"$file"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvandel-rate.XXXXXX")
cleanup_more() { rm -rf "$scratch"; }

sink_port=$(free_port)
python3 "$here/rate_sink.py" "$sink_port" "$scratch/sink.log" &
pids+=($!)
wait_for_port "$sink_port"

# LABEL RATE_MIB IN_MEETING_MIB THRESHOLD [DRIVER ARGS...]: one Agent, one upload.
run() {
  local label=$1 rate=$2 meeting=$3 threshold=$4 at_start=0
  shift 4
  [[ " $* " == *" in-meeting "* ]] && at_start=1
  : >"$scratch/sink.log"
  rm -rf "$scratch/home"
  mkdir -p "$scratch/home"/{runtime,config,data,tmp}
  chmod 700 "$scratch/home/runtime"
  (
    h=$scratch/home
    export XDG_RUNTIME_DIR=$h/runtime XDG_CONFIG_HOME=$h/config XDG_DATA_HOME=$h/data TMPDIR=$h/tmp
    export QUORVANDEL_AGENT_CONFIG=$h/config/none.conf QT_QPA_PLATFORM=offscreen
    export QUORVANDEL_NETWORK_REACHABILITY=unreachable
    export QUORVANDEL_S3_ENDPOINT=127.0.0.1:$sink_port QUORVANDEL_S3_SECURE=false QUORVANDEL_S3_ADDRESSING=path
    export QUORVANDEL_S3_ACCESS_KEY_ID=bench QUORVANDEL_S3_SECRET_ACCESS_KEY=bench
    export QUORVANDEL_S3_MULTIPART_THRESHOLD=$threshold QUORVANDEL_S3_PART_SIZE=8MiB
    export QUORVANDEL_S3_MAX_RATE=$((rate << 20)) QUORVANDEL_S3_MAX_RATE_IN_MEETING=$((meeting << 20))
    "$agent_bin" 2>"$scratch/agent.log" &
    agent=$!
    socket=$XDG_RUNTIME_DIR/quorvandel/com.quorvandel.Agent.socket
    for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.1; done
    "$driver" "$socket" "$file" "$@" >"$scratch/steps" || echo "  rate_bench failed: $(tail -3 "$scratch/agent.log")"
    kill "$agent"; wait "$agent" 2>/dev/null || true
  )
  python3 "$here/rate_report.py" "$label" "$scratch/sink.log" "$scratch/steps" "$rate" "$meeting" "$at_start"
}

echo "rate: the Agent's upper upload rate, 64 MiB to a loopback sink"
run "no limit, one PUT (the peer)" 0 0 5GiB
run "16 MiB/s, one PUT" 16 4 5GiB
run "16 MiB/s, parts of 8 MiB, 3 in flight" 16 4 16MiB
run "in a meeting all along: 8 MiB/s, in parts" 32 8 16MiB in-meeting
run "16 MiB/s, a 4 MiB/s meeting from 1.5 s to 4.5 s, in parts" 16 4 16MiB on@1.5 off@4.5
run "the same as one PUT" 16 4 5GiB on@1.5 off@4.5
