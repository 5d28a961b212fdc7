#!/usr/bin/env bash
# The whole Agent (quorvandel-agent, handed its files by
# `quorvandel-agentctl upload`) against rclone and aws-cli, in the same run,
# on Ceph's RADOS Gateway started for it on loopback (tests/support/rgw.sh;
# plain HTTP, path addressing, the gateway's key pair from rgw.env):
#   big      one 1 GiB file;
#   meeting  20 pictures of about 3.3 MiB (3000 x 2000 JPEGs): the Agent
#            stores each with its 300 x 300 PNG thumbnail, so each peer's
#            figure is vipsthumbnail making the same thumbnails (fill,
#            centre; min(cores, 8) at once, as the Agent makes them) plus
#            one copy of the pictures and thumbnails;
#   small    200 files of 256 KiB.
# Rows: the Agent with its defaults (settings.md says which items in flight
# that is), with s3.items_in_flight 1 and 4 (the hand-overs of many items;
# one item does not see it), rclone copy and aws s3 cp, both at their
# defaults: rclone 4 files at once (--transfers), files from 200 MiB in
# 5 MiB chunks 4 at once; aws-cli 10 requests at once
# (max_concurrent_requests), files from 8 MiB in 8 MiB parts. Signatures: the
# Agent's default (version 2); both peers sign version 4 with the payload's
# hash, which the gateway checks.
# Every stored object is checked afterwards through tests/support/s3tool.py:
# size and SHA-256 of each file (thumbnails: there and not empty; the peers'
# against the files vipsthumbnail made), and nothing else stored under the
# run's prefix, so for the Agent each item once, under the meeting's prefix.
# Timed BENCH_RUNS times (default 3), interleaved, in a rotating order;
# medians count. Prints seconds, MiB/s, the Agent's time as a ratio of each
# peer's (below 1: faster) and the goal: with its defaults, the 200 small
# files in at most the time of the faster peer (BENCH_STRICT=1: exit 1 when
# it fails).
# As root (unless WAN=0), the small files once more over the delayed link of
# bench/wanlink.sh (100 Mbit/s, 25 ms each way, BBR, a deep buffer): the
# clients in its client namespace, the gateway behind a forwarder at its far
# end.
# Usage: bench/rgw-peers.sh [BUILD_DIR]
# Environment: BENCH_RUNS (3), BENCH_STRICT, WAN, and for a quick look
# BIG_MIB (1024), PICTURES (20), SMALL_FILES (200).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
source "$root/scripts/lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
agent_bin="$build/apps/quorvandel-agent"
ctl_bin="$build/apps/quorvandel-agentctl"
for f in "$agent_bin" "$ctl_bin"; do [[ -x $f ]] || { echo "rgw-peers: missing $f: build first" >&2; exit 1; }; done
rclone=/usr/bin/rclone aws=/usr/bin/aws
for f in "$rclone" "$aws" /usr/bin/vipsthumbnail /usr/bin/convert; do
  [[ -x $f ]] || { echo "rgw-peers: missing $f: run scripts/setup.sh" >&2; exit 1; }
done

runs=${BENCH_RUNS:-3}
big_mib=${BIG_MIB:-1024}
pictures=${PICTURES:-20}
small_files=${SMALL_FILES:-200}
out="$root/bench/out/rgw-peers"
logs="$out/logs"
mkdir -p "$out/meeting" "$out/small" "$logs"

# Fixtures, made once and kept: random bytes; pictures that compress like
# photographs (smooth shapes and grain, JPEG quality 90), each its own.
big="$out/big-${big_mib}MiB.bin"
random_file "$big" $((big_mib << 20))
pictures_list=() small_list=()
for i in $(seq -w 1 "$pictures"); do
  f="$out/meeting/picture-$i.jpg"
  [[ -s $f ]] || convert -seed "1$i" -size 600x400 plasma: -resize '3000x2000!' -attenuate 0.5 \
    +noise Gaussian -quality 90 "$f"
  pictures_list+=("$f")
done
for i in $(seq -w 1 "$small_files"); do
  random_file "$out/small/file-$i.bin" $((256 << 10))
  small_list+=("$out/small/file-$i.bin")
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvandel-rgw-peers.XXXXXX")
cluster="$out/cluster"
wan_up=0
cleanup_more() {
  if ((wan_up)); then link_down; fi
  bash "$root/tests/support/rgw.sh" stop "$cluster"
  rm -rf "$scratch"
}
# What each peer copies: a folder of its own (hard links to the fixtures).
mkdir -p "$scratch/big" "$scratch/meeting" "$scratch/small"
ln "$big" "$scratch/big/"
ln "${pictures_list[@]}" "$scratch/meeting/"
ln "${small_list[@]}" "$scratch/small/"
manifest() { # FILE...: "NAME SIZE SHA256" per file
  local f
  for f in "$@"; do echo "$(basename "$f") $(stat -c %s "$f") $(sha256sum "$f" | cut -d' ' -f1)"; done
}
manifest "$big" >"$scratch/big.list"
manifest "${pictures_list[@]}" >"$scratch/meeting.list"
manifest "${small_list[@]}" >"$scratch/small.list"

# Room for every copy: deleted objects would be reclaimed only later.
RGW_BLOCK_SIZE=$((((4 * big_mib + 600) * runs + 4096) << 20)) bash "$root/tests/support/rgw.sh" start "$cluster" >/dev/null
# shellcheck disable=SC1091
source "$cluster/rgw.env"
endpoint=$RGW_HTTP
tool() { /usr/bin/python3 "$root/tests/support/s3tool.py" "http://$endpoint" "$RGW_ACCESS_KEY" "$RGW_SECRET" "$@"; }

# The peers' settings: the gateway and its keys, nothing else changed.
cat >"$scratch/rclone.conf" <<EOF
[rgw]
type = s3
provider = Ceph
access_key_id = $RGW_ACCESS_KEY
secret_access_key = $RGW_SECRET
endpoint = http://$endpoint
region = us-east-1
force_path_style = true
EOF
cat >"$scratch/aws.config" <<EOF
[default]
region = us-east-1
s3 =
  addressing_style = path
EOF
cat >"$scratch/aws.credentials" <<EOF
[default]
aws_access_key_id = $RGW_ACCESS_KEY
aws_secret_access_key = $RGW_SECRET
EOF
export AWS_CONFIG_FILE=$scratch/aws.config AWS_SHARED_CREDENTIALS_FILE=$scratch/aws.credentials
export AWS_EC2_METADATA_DISABLED=true AWS_PAGER=""
# Plain HTTP: no CA bundle (with AWS_CA_BUNDLE set, rclone's SDK refuses its own transport).
unset AWS_CA_BUNDLE
aws_default() { # KEY DEFAULT: the value aws-cli's configuration gives, else its default
  local v
  v=$("$aws" configure get "default.s3.$1" 2>/dev/null) || true
  echo "${v:-$2}"
}

# The checks: every object under PREFIX against the manifests, nothing else there.
cat >"$scratch/check.py" <<'EOF'
import subprocess, sys, urllib.parse
# check.py agent|peer TOOL... -- BUCKET PREFIX LIST THUMBS [LOG | THUMB_LIST]
split = sys.argv.index("--")
mode, tool, (bucket, prefix, listing, thumbs, extra) = sys.argv[1], sys.argv[2:split], sys.argv[split + 1:]
thumbs = thumbs == "1"
def s3(*args):
    return subprocess.run(tool + list(args), check=True, capture_output=True, text=True).stdout.split("\n")[:-1]
files = {}
for line in open(listing):
    name, size, sha = line.split()
    files[name] = f"{size} {sha}"
expected = {}  # key -> "SIZE SHA", or None: there and not empty
if mode == "peer":
    for name, want in files.items():
        expected[prefix + name] = want
    if thumbs:
        for line in open(extra):
            name, size, sha = line.split()
            expected[prefix + name] = f"{size} {sha}"
    if thumbs and len(expected) != 2 * len(files):
        sys.exit(f"{len(expected) - len(files)} thumbnails made for {len(files)} pictures")
else:
    base = f"/{bucket}/"
    def key(url):
        path = urllib.parse.urlsplit(url).path
        if not path.startswith(base):
            sys.exit(f"a URL outside the bucket: {url}")
        return urllib.parse.unquote(path[len(base):])
    seen = set()
    for line in open(extra):
        words = line.split()
        if len(words) < 3 or words[1] != "->":
            continue
        name = words[0].rsplit("/", 1)[-1]
        if name not in files or name in seen:
            sys.exit(f"reported an item it was not given, or twice: {line.strip()}")
        seen.add(name)
        expected[key(words[2])] = files[name]
        if thumbs:
            if words[3:5] != ["thumbnail", "->"]:
                sys.exit(f"no thumbnail: {line.strip()}")
            expected[key(words[5])] = None
    if seen != set(files):
        sys.exit(f"reported {len(seen)} of {len(files)} items")
    if not all(k.startswith(prefix) for k in expected):
        sys.exit("stored outside the meeting's prefix")
listed = s3("list", bucket, prefix)
if sorted(listed) != sorted(expected):
    sys.exit(f"{len(listed)} objects under {prefix} ({len(set(listed))} keys), {len(expected)} expected")
keys = sorted(expected)
for k, got in zip(keys, s3("sha256", bucket, *keys)):
    want = expected[k]
    if got == "missing" or (want is None and got.startswith("0 ")) or (want is not None and got != want):
        sys.exit(f"{k}: stored {got}, expected {want or 'a thumbnail'}")
print(len(keys))
EOF
check() { # NAME agent|peer PREFIX KIND [LOG | THUMB_LIST]
  local why thumbs=0
  [[ $4 == meeting ]] && thumbs=1
  if ! why=$(/usr/bin/python3 "$scratch/check.py" "$2" /usr/bin/python3 "$root/tests/support/s3tool.py" \
    "http://$endpoint" "$RGW_ACCESS_KEY" "$RGW_SECRET" -- "$RGW_BUCKET" "$3" "$scratch/$4.list" "$thumbs" "${5:-}" 2>&1); then
    bench_drop "$1" "stored something else: $(tail -1 <<<"$why")"
    return 1
  fi
  objects[$1]=$why
}

# The Agent: a fresh one for each upload (its peak RSS is that upload's),
# timed from the hand-over to the last item's report.
declare -A agent_rss=() objects=()
agent_env_for() { # DIR VAR=VALUE...: sets agent_env
  local dir=$1
  shift
  agent_env=(env XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data"
    TMPDIR="$dir/tmp" QUORVANDEL_AGENT_CONFIG="$dir/config/none.conf" QT_QPA_PLATFORM=offscreen
    QUORVANDEL_NETWORK_REACHABILITY=reachable QUORVANDEL_S3_ENDPOINT="$agent_endpoint"
    QUORVANDEL_S3_SECURE=false QUORVANDEL_S3_ADDRESSING=path QUORVANDEL_S3_BUCKET="$RGW_BUCKET"
    QUORVANDEL_S3_ACCESS_KEY_ID="$RGW_ACCESS_KEY" QUORVANDEL_S3_SECRET_ACCESS_KEY="$RGW_SECRET" "$@")
}
agent_endpoint=$endpoint
in_client=()  # the command prefix that runs a client where it is measured (the WAN row's namespace)
agent_row() { # NAME KIND [VAR=VALUE]...
  local name=$1 kind=$2 dir=$scratch/agent pid meeting kib ok=1
  shift 2
  [[ -z ${bench_failed[$name]:-} ]] || return 0
  meeting="m-$name-$round"
  rm -rf "$dir"
  mkdir -p "$dir"/{runtime,config,data,tmp}
  chmod 700 "$dir/runtime"
  agent_env_for "$dir" "$@"
  "${in_client[@]}" /usr/bin/time -f %M -o "$dir/rss" "${agent_env[@]}" "$agent_bin" 2>"$logs/$name.agent.log" &
  pid=$!
  for _ in $(seq 100); do [[ -S $dir/runtime/quorvandel/com.quorvandel.Agent.socket ]] && break; sleep 0.1; done
  local files=()
  case $kind in
  big) files=("$big") ;;
  meeting) files=("${pictures_list[@]}") ;;
  small) files=("${small_list[@]}") ;;
  esac
  bench_time "$name" "${agent_env[@]}" "$ctl_bin" upload --quiet --user bench --meeting "$meeting" "${files[@]}" || ok=0
  "${agent_env[@]}" "$ctl_bin" terminate --wait >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  kib=$(tail -1 "$dir/rss" 2>/dev/null || echo 0)
  [[ $kib =~ ^[0-9]+$ ]] && ((kib > ${agent_rss[$name]:-0})) && agent_rss[$name]=$kib
  if ((ok)); then check "$name" agent "users/bench/meetings/$meeting/" "$kind" "$out/$name.log" || true; fi
}

peer_command() { # rclone|aws SRC_DIR PREFIX: sets cmd, the copy of the folder's files under PREFIX
  case $1 in
  rclone) cmd=("${in_client[@]}" "$rclone" --config "$scratch/rclone.conf" -q copy "$2" "rgw:$RGW_BUCKET/$3") ;;
  aws) cmd=("${in_client[@]}" "$aws" --endpoint-url "http://$peer_endpoint" s3 cp --recursive --only-show-errors
    --no-progress "$2" "s3://$RGW_BUCKET/$3") ;;
  esac
}
peer_endpoint=$endpoint
thumb_workers=$(nproc)
((thumb_workers > 8)) && thumb_workers=8
# The meeting as a peer sends it: its thumbnails first, then one copy of all.
cat >"$scratch/meeting-peer.sh" <<'EOF'
# meeting-peer.sh DIR WORKERS FILES_EACH COPY_COMMAND...
set -euo pipefail
dir=$1 workers=$2 each=$3
shift 3
rm -f "$dir"/*_thumb.png
printf '%s\0' "$dir"/*.jpg |
  xargs -0 -P "$workers" -n "$each" vipsthumbnail -s 300x300 --smartcrop centre -o '%s_thumb.png'
exec "$@"
EOF
peer_row() { # NAME rclone|aws KIND
  local name=$1 peer=$2 kind=$3 prefix="$1/$round/" cmd
  peer_command "$peer" "$scratch/$kind" "$prefix"
  if [[ $kind == meeting ]]; then
    bench_time "$name" bash "$scratch/meeting-peer.sh" "$scratch/meeting" "$thumb_workers" \
      $(((pictures + thumb_workers - 1) / thumb_workers)) "${cmd[@]}" || return 0
    manifest "$scratch/meeting/"*_thumb.png >"$scratch/thumbs.list"
    check "$name" peer "$prefix" meeting "$scratch/thumbs.list" || true
  else
    bench_time "$name" "${cmd[@]}" || return 0
    check "$name" peer "$prefix" "$kind" || true
  fi
}

# The Agent's defaults, as the settings page gives them.
documented() { # KEY
  sed -n "s/^| \`$1\` | \`\([^\`]*\)\` |.*/\1/p" "$root/docs/settings.md" | head -1
}
rclone_transfers=$("$rclone" help flags 2>/dev/null | sed -n 's/.*--transfers int .*(default \([0-9]*\)).*/\1/p' | head -1)
aws_requests=$(aws_default max_concurrent_requests 10)

kind_of() { # ROW_NAME: big, meeting or small
  case $1 in big_*) echo big ;; meeting_*) echo meeting ;; *) echo small ;; esac
}
# One row: its name, then how it runs.
row() { # NAME
  case $1 in
  big_agent) agent_row "$1" big ;;
  meeting_agent) agent_row "$1" meeting ;;
  meeting_agent_items1) agent_row "$1" meeting QUORVANDEL_S3_ITEMS_IN_FLIGHT=1 ;;
  meeting_agent_items4) agent_row "$1" meeting QUORVANDEL_S3_ITEMS_IN_FLIGHT=4 ;;
  small_agent | wan_small_agent) agent_row "$1" small ;;
  small_agent_items1 | wan_small_agent_items1) agent_row "$1" small QUORVANDEL_S3_ITEMS_IN_FLIGHT=1 ;;
  small_agent_items4 | wan_small_agent_items4) agent_row "$1" small QUORVANDEL_S3_ITEMS_IN_FLIGHT=4 ;;
  *_rclone) peer_row "$1" rclone "$(kind_of "$1")" ;;
  *_aws) peer_row "$1" aws "$(kind_of "$1")" ;;
  esac
}
rows_big=(big_agent big_rclone big_aws)
rows_meeting=(meeting_agent meeting_agent_items1 meeting_agent_items4 meeting_rclone meeting_aws)
rows_small=(small_agent small_agent_items1 small_agent_items4 small_rclone small_aws)
one_round() { # ROWS_ARRAY_NAME: each row once, the order turned by one each round
  local -n names=$1
  local i n=${#names[@]}
  for ((i = 0; i < n; i++)); do row "${names[(i + round) % n]}"; done
}
rounds() { # ROWS_ARRAY_NAME...: BENCH_RUNS rounds of each, interleaved
  local list
  for ((round = 0; round < runs; round++)); do
    for list in "$@"; do one_round "$list"; done
  done
}

report() { # TITLE BYTES ROW...
  local title=$1 bytes=$2 name s label extra r peer p
  shift 2
  echo "  $title"
  for name in "$@"; do
    label=${name#*_}
    label=${label#small_}
    s=$(median "$name")
    if [[ -z $s ]]; then
      printf '    %-14s failed (see %s)\n' "$label" "$logs"
      continue
    fi
    extra=""
    if [[ $name == *agent* ]]; then
      for peer in rclone aws; do
        p=$(median "${name%%_agent*}_$peer")
        r="n/a"
        [[ -n $p ]] && r=$(printf '%.2f' "$(echo "$s / $p" | bc -l)")
        extra+=$(printf '  /%s %4s' "$peer" "$r")
      done
      extra+=$(printf '  peak RSS %3d MiB' "$((${agent_rss[$name]:-0} / 1024))")
    fi
    # shellcheck disable=SC2086
    printf '    %-14s %7.2f s %7.1f MiB/s%s  (objects checked: %s; runs:%s)\n' "$label" "$s" \
      "$(echo "$bytes / 1048576 / $s" | bc -l)" "$extra" "${objects[$name]:-?}" "$(printf ' %.2f' ${bench_seconds[$name]})"
  done
}
# The median of NAME's seconds; empty when none counted.
median() { [[ -z ${bench_seconds[$1]:-} ]] || bench_median "$1"; }
bytes_of() { awk '{ s += $2 } END { print s }' "$@"; }

echo "rgw-peers: RADOS Gateway on $endpoint (up in ${RGW_START_SECONDS} s), $runs rounds, interleaved"
echo "  agent: defaults (by docs/settings.md: s3.items_in_flight $(documented s3.items_in_flight)," \
  "s3.parts_in_flight $(documented s3.parts_in_flight), s3.signature $(documented s3.signature))"
echo "  rclone $("$rclone" version 2>/dev/null | head -1 | cut -d' ' -f2): defaults (--transfers ${rclone_transfers:-4}, --s3-upload-concurrency 4, v4)"
echo "  aws-cli $("$aws" --version 2>&1 | cut -d' ' -f1 | cut -d/ -f2): defaults (max_concurrent_requests $aws_requests, multipart_chunksize 8 MiB, v4)"
echo "  /rclone, /aws: the Agent's time over the peer's (below 1: the Agent is faster)"
cat "$big" "${pictures_list[@]}" "${small_list[@]}" >/dev/null
rounds rows_big rows_meeting rows_small

report "$big_mib MiB file (1 item)" "$(bytes_of "$scratch/big.list")" "${rows_big[@]}"
report "meeting: $pictures pictures with thumbnails" "$(bytes_of "$scratch/meeting.list")" "${rows_meeting[@]}"
report "$small_files files of 256 KiB" "$(bytes_of "$scratch/small.list")" "${rows_small[@]}"

if [[ ${WAN:-1} == 1 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "  (no WAN rows: the link's namespaces need root)"
  else
    # shellcheck source=bench/wanlink.sh
    source "$here/wanlink.sh"
    link_packages
    wan_up=1
    link_up bbr 16000000
    # The gateway listens on loopback only: a forwarder listens at the sink's
    # address in the sink's namespace and connects to the gateway from the host's.
    python3 - "/run/netns/$ns_s" "$sink_addr" 9000 "${endpoint%:*}" "${endpoint##*:}" <<'EOF' &
import ctypes, os, socket, sys, threading
libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000
def enter(fd):
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")
namespace, address, port, host, target = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
home = os.open("/proc/self/ns/net", os.O_RDONLY)
enter(os.open(namespace, os.O_RDONLY))
server = socket.create_server((address, port), backlog=256)
enter(home)
def pump(source, sink):
    try:
        while data := source.recv(1 << 16):
            sink.sendall(data)
    except OSError:
        pass
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass
def serve(client):
    try:
        upstream = socket.create_connection((host, target))
    except OSError:
        client.close()
        return
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()
    client.close()
    upstream.close()
while True:
    threading.Thread(target=serve, args=(server.accept()[0],), daemon=True).start()
EOF
    pids+=($!)
    for _ in $(seq 100); do
      in_ns "$ns_c" curl -sf -o /dev/null "http://$sink_addr:9000/" && break
      sleep 0.1
    done
    agent_endpoint=$sink_addr:9000 peer_endpoint=$sink_addr:9000
    in_client=(ip netns exec "$ns_c")
    sed -i "s|^endpoint = .*|endpoint = http://$sink_addr:9000|" "$scratch/rclone.conf"
    rows_wan=(wan_small_agent wan_small_agent_items1 wan_small_agent_items4 wan_small_rclone wan_small_aws)
    rounds rows_wan
    report "$small_files files of 256 KiB over 100 Mbit/s and 25 ms each way (BBR, bench/wanlink.sh)" \
      "$(bytes_of "$scratch/small.list")" "${rows_wan[@]}"
  fi
fi

echo "  multipart uploads left listed: $(tool uploads "$RGW_BUCKET" | wc -l)"
agent_s=$(median small_agent)
rclone_s=$(median small_rclone) aws_s=$(median small_aws)
verdict=FAIL
if [[ -n $agent_s && (-n $rclone_s || -n $aws_s) ]]; then
  faster=$(printf '%s\n' "$rclone_s" "$aws_s" | grep . | sort -g | head -1)
  (($(echo "$agent_s <= $faster" | bc -l))) && verdict=PASS
fi
printf '  goal: %d x 256 KiB with defaults in at most the faster peer'"'"'s time: agent %s s, rclone %s s, aws-cli %s s: %s\n' \
  "$small_files" "${agent_s:-n/a}" "${rclone_s:-n/a}" "${aws_s:-n/a}" "$verdict"
[[ $verdict == PASS || ${BENCH_STRICT:-0} != 1 ]]
