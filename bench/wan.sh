#!/usr/bin/env bash
# Uploads over a laptop's kind of link, the Agent against curl -T, s3cmd put
# and boto3 in the same run. Three network namespaces made by bench/wanlink.sh
# (client, router, sink; torn down on exit) and joined like this:
#
#   client --tap-- vde_switch --wirefilter (25 ms each way)-- vde_switch --tap-- router --veth-- sink
#
# The router forwards at 100 Mbit/s through a kernel token bucket (tbf) on
# each way out, whose queue is the link's buffer; the sink is bench/sink.py.
# (wirefilter's own rate limit and buffer are userspace timers that lose
# pace on a busy machine, and this kernel has no netem: the delay comes from
# wirefilter, the rate and the queue from tbf.) Two links:
#   bbr:  net.ipv4.tcp_congestion_control=bbr, a deep queue (16 MB);
#   reno: loss-based TCP, a 1 MB queue that overflows;
#   wf-reno (only when named in LINKS): the same with wirefilter's own rate
#   limit and 1 MB buffer in place of tbf, as a laptop's bursty link sees it.
# On each: a 256 MiB file (the Agent with its defaults (8 parts in flight),
# with 3 and with 16 parts in flight, and as one PUT,
# curl -T, boto3's upload_file, s3cmd put) and a hand-over of 50 items of
# 200 KB (the Agent with s3.items_in_flight 1 and 4, curl one after another
# and 4 at once, boto3 and s3cmd one after another). Prints the median of
# RUNS runs of each as seconds, MiB/s and a share of the link (the TCP
# payload 100 Mbit/s carries; what 4 TCP streams carried is shown beside it),
# the ratios between them, and the Agent's peak RSS.
#
# Usage (as root): bench/wan.sh [BUILD_DIR]
# Environment: RUNS (3), SIZE_MIB (256), ITEMS (50), ITEM_KB (200),
# LINKS ("bbr reno"), ONLY (the runs to make, as "big/agent small/curl_seq"),
# AGENT_ENV (extra VAR=VALUE words for the Agent).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
agent_bin="$build/apps/quorvandel-agent"
ctl_bin="$build/apps/quorvandel-agentctl"
for f in "$agent_bin" "$ctl_bin"; do [[ -x $f ]] || { echo "wan: missing $f: build first" >&2; exit 1; }; done
[[ $(id -u) -eq 0 ]] || { echo "wan: needs root (network namespaces)" >&2; exit 1; }

runs=${RUNS:-3}
size_mib=${SIZE_MIB:-256}
items=${ITEMS:-50}
item_kb=${ITEM_KB:-200}
links=${LINKS:-bbr reno}
read -r -a agent_env <<<"${AGENT_ENV:-}"

source "$root/scripts/lib.sh"
out="$root/bench/out/wan"
mkdir -p "$out/small"
big="$out/big-${size_mib}MiB.bin"
random_file "$big" $((size_mib << 20))
small=()
for i in $(seq -w 1 "$items"); do
  random_file "$out/small/item-$i.bin" $((item_kb * 1000))
  small+=("$out/small/item-$i.bin")
done
logs=$out/logs
mkdir -p "$logs"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvandel-wan.XXXXXX")
# shellcheck source=bench/wanlink.sh
source "$here/wanlink.sh"
link_packages python3-boto3 s3cmd curl
sink_port=9000
cleanup_more() { link_down; rm -rf "$scratch"; }

# The link, then the sinks at its far end.
link_up_with_sinks() { # as link_up
  link_up "$@"
  ip netns exec "$ns_s" python3 "$here/sink.py" "$sink_port" "$sink_addr" --md5 &
  pids+=($!)
  ip netns exec "$ns_s" python3 "$scratch/tcp.py" sink "$sink_addr" 9001 &
  pids+=($!)
  for _ in $(seq 100); do
    in_ns "$ns_c" bash -c "exec 3<>/dev/tcp/$sink_addr/$sink_port" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "wan: the sink does not answer across the link" >&2
  return 1
}

# What the link carries: 4 TCP streams (BBR, whatever the link's default) at once.
cat >"$scratch/tcp.py" <<'EOF'
import socket, sys, threading, time
mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
if mode == "sink":
    server = socket.create_server((host, port), backlog=64)
    def drain(c):
        while c.recv(1 << 20):
            pass
        c.sendall(b"k")
        c.close()
    while True:
        threading.Thread(target=drain, args=(server.accept()[0],), daemon=True).start()
streams, total = int(sys.argv[4]), int(sys.argv[5]) << 20
block = b"\0" * (1 << 20)
def send():
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, b"bbr")
    s.connect((host, port))
    for _ in range(total // streams // len(block)):
        s.sendall(block)
    s.shutdown(socket.SHUT_WR)
    s.recv(1)
start = time.time()
threads = [threading.Thread(target=send) for _ in range(streams)]
for t in threads: t.start()
for t in threads: t.join()
print(total / (time.time() - start))
EOF

cat >"$scratch/boto.py" <<'EOF'
import sys, os, boto3
from botocore.config import Config
s3 = boto3.client("s3", endpoint_url=sys.argv[1], aws_access_key_id="S3RVER",
                  aws_secret_access_key="S3RVER", region_name="us-east-1",
                  config=Config(s3={"addressing_style": "path"}))
prefix = sys.argv[2]
for path in sys.argv[3:]:
    s3.upload_file(path, "quorvandel", prefix + "/" + os.path.basename(path))
EOF

cat >"$scratch/s3cfg" <<EOF
[default]
access_key = S3RVER
secret_key = S3RVER
host_base = $sink_addr:$sink_port
host_bucket = $sink_addr:$sink_port
use_https = False
progress_meter = False
EOF

now() { date +%s.%N; }
calc() { python3 -c "print($1)"; }

# Each client: uploads its FILEs under a fresh prefix; exits non-zero on failure.
client_curl() { # FILE...
  local args=() first=1 f
  for f in "$@"; do
    ((first)) || args+=(--next)
    first=0
    args+=(-sS -f -o /dev/null -H "Expect:" -T "$f" "http://$sink_addr:$sink_port/quorvandel/curl/$RANDOM/$(basename "$f")")
  done
  in_ns "$ns_c" curl "${args[@]}"
}
client_curl4() { # FILE...: 4 at once
  local args=(-sS -f -Z --parallel-max 4) f
  for f in "$@"; do
    args+=(-o /dev/null -H "Expect:" -T "$f" "http://$sink_addr:$sink_port/quorvandel/curl4/$RANDOM/$(basename "$f")")
  done
  in_ns "$ns_c" curl "${args[@]}"
}
client_boto3() { in_ns "$ns_c" /usr/bin/python3 "$scratch/boto.py" "http://$sink_addr:$sink_port" "boto/$RANDOM" "$@"; }
client_s3cmd() { in_ns "$ns_c" s3cmd -q -c "$scratch/s3cfg" put "$@" "s3://quorvandel/s3cmd/$RANDOM/"; }

# The Agent, started for this one upload (so its peak RSS is this upload's),
# with VAR=VALUE settings before the files: "seconds peak_kib".
agent_upload() { # [VAR=VALUE]... FILE...
  local settings=() pid start end hwm
  while [[ $# -gt 0 && $1 == *=* ]]; do settings+=("$1"); shift; done
  rm -rf "$scratch/agent"
  mkdir -p "$scratch/agent"/{runtime,config,data,tmp}
  chmod 700 "$scratch/agent/runtime"
  local env=(env XDG_RUNTIME_DIR="$scratch/agent/runtime" XDG_CONFIG_HOME="$scratch/agent/config"
    XDG_DATA_HOME="$scratch/agent/data" TMPDIR="$scratch/agent/tmp"
    QUORVANDEL_AGENT_CONFIG="$scratch/agent/config/none.conf" QT_QPA_PLATFORM=offscreen
    QUORVANDEL_NETWORK_REACHABILITY=reachable QUORVANDEL_S3_ENDPOINT="$sink_addr:$sink_port"
    QUORVANDEL_S3_SECURE=false QUORVANDEL_S3_ADDRESSING=path
    QUORVANDEL_S3_ACCESS_KEY_ID=S3RVER QUORVANDEL_S3_SECRET_ACCESS_KEY=S3RVER
    "${agent_env[@]}" "${settings[@]}")
  ip netns exec "$ns_c" /usr/bin/time -f %M -o "$scratch/agent.rss" "${env[@]}" "$agent_bin" 2>"$logs/agent.log" &
  pid=$!
  for _ in $(seq 100); do [[ -S $scratch/agent/runtime/quorvandel/com.quorvandel.Agent.socket ]] && break; sleep 0.1; done
  start=$(now)
  "${env[@]}" "$ctl_bin" upload --quiet --user bench --meeting "m$RANDOM" "$@" >"$logs/agentctl.log" 2>&1 || return 1
  end=$(now)
  "${env[@]}" "$ctl_bin" terminate --wait >/dev/null || true
  wait "$pid" 2>/dev/null || true
  hwm=$(tail -1 "$scratch/agent.rss")
  echo "$(calc "$end - $start") $hwm"
}

declare -A times peak
measure() { # NAME COMMAND...: appends the run's seconds to times[NAME]
  local name=$1; shift
  local start end result log=$logs/${name//\//-}.log
  if [[ -n ${ONLY:-} && " $ONLY " != *" $name "* ]]; then return 0; fi
  if [[ $1 == agent_upload ]]; then
    if ! result=$("$@"); then echo "  $name FAILED" >&2; return 0; fi
    read -r seconds kib <<<"$result"
    times[$name]+="$seconds "
    [[ -z ${peak[$name]:-} || $kib -gt ${peak[$name]} ]] && peak[$name]=$kib
    return 0
  fi
  start=$(now)
  if ! "$@" >"$log" 2>&1; then echo "  $name FAILED: $(tail -2 "$log")" >&2; return 0; fi
  end=$(now)
  times[$name]+="$(calc "$end - $start") "
}
median() { # NAME
  local values=${times[$1]:-}
  [[ -n $values ]] || { echo ""; return; }
  python3 -c "import statistics, sys; print(statistics.median(map(float, sys.argv[1:])))" $values
}

# What 100 Mbit/s carries of TCP payload: 1448 bytes in each frame of 1514.
capacity=$(calc "100e6 / 8 * 1448 / 1514")
echo "wan: 100 Mbit/s, 25 ms each way; $size_mib MiB and $items x $item_kb KB; median of $runs"
for link in $links; do
  case $link in
  bbr) link_up_with_sinks bbr 16000000 ;;
  reno) link_up_with_sinks reno 1000000 ;;
  wf-reno) link_up_with_sinks reno 1000000 wirefilter ;;
  *) echo "wan: no link named $link" >&2; exit 2 ;;
  esac
  measured=$(in_ns "$ns_c" python3 "$scratch/tcp.py" send "$sink_addr" 9001 4 96)
  times=() peak=()
  big_clients=(agent agent_parts3 agent_parts16 agent_single_put curl boto3 s3cmd)
  small_clients=(agent_items1 agent_items4 curl_seq curl_4 boto3 s3cmd)
  for _ in $(seq "$runs"); do
    measure big/agent agent_upload "$big"
    measure big/agent_parts3 agent_upload QUORVANDEL_S3_PARTS_IN_FLIGHT=3 "$big"
    measure big/agent_parts16 agent_upload QUORVANDEL_S3_PARTS_IN_FLIGHT=16 "$big"
    measure big/agent_single_put agent_upload QUORVANDEL_S3_MULTIPART_THRESHOLD=5GiB "$big"
    measure big/curl client_curl "$big"
    measure big/boto3 client_boto3 "$big"
    measure big/s3cmd client_s3cmd "$big"
    measure small/agent_items1 agent_upload QUORVANDEL_S3_ITEMS_IN_FLIGHT=1 "${small[@]}"
    measure small/agent_items4 agent_upload QUORVANDEL_S3_ITEMS_IN_FLIGHT=4 "${small[@]}"
    measure small/curl_seq client_curl "${small[@]}"
    measure small/curl_4 client_curl4 "${small[@]}"
    measure small/boto3 client_boto3 "${small[@]}"
    measure small/s3cmd client_s3cmd "${small[@]}"
  done
  link_down

  printf '\n== %s link: %.2f MiB/s of TCP payload at most; 4 TCP streams carried %.2f MiB/s (%.2f)\n' \
    "$link" "$(calc "$capacity / 1048576")" "$(calc "$measured / 1048576")" "$(calc "$measured / $capacity")"
  declare -A share=()
  for kind in big small; do
    if [[ $kind == big ]]; then
      bytes=$((size_mib << 20)) clients=("${big_clients[@]}")
      echo "  $size_mib MiB file:"
    else
      bytes=$((items * item_kb * 1000)) clients=("${small_clients[@]}")
      echo "  $items items of $item_kb KB:"
    fi
    for client in "${clients[@]}"; do
      if [[ -n ${ONLY:-} && " $ONLY " != *" $kind/$client "* ]]; then continue; fi
      m=$(median "$kind/$client")
      [[ -n $m ]] || { printf '    %-18s failed\n' "$client"; continue; }
      share[$kind/$client]=$(calc "$bytes / $m / $capacity")
      extra=""
      [[ -n ${peak[$kind/$client]:-} ]] && extra=$(printf '  peak RSS %.1f MiB' "$(calc "${peak[$kind/$client]} / 1024")")
      printf '    %-18s %7.2f s %7.2f MiB/s  share of the link %.2f (of what 4 streams carried %.2f)%s  runs: %s\n' \
        "$client" "$m" "$(calc "$bytes / 1048576 / $m")" "${share[$kind/$client]}" \
        "$(calc "$bytes / $m / $measured")" "$extra" "${times[$kind/$client]}"
    done
  done
  ratio() { # A B
    if [[ -n ${share[$1]:-} && -n ${share[$2]:-} ]]; then
      printf '    %-40s %.2f\n' "$1 / $2" "$(calc "${share[$1]} / ${share[$2]}")"
    fi
  }
  echo "  ratios (throughput):"
  ratio big/agent big/boto3
  ratio big/agent big/curl
  ratio big/agent big/agent_single_put
  ratio big/agent_parts3 big/agent_single_put
  ratio big/agent_parts16 big/agent
  ratio big/agent big/s3cmd
  ratio small/agent_items4 small/curl_seq
  ratio small/agent_items1 small/curl_seq
  ratio small/agent_items4 small/curl_4
  ratio small/agent_items4 small/agent_items1
  unset share
done
