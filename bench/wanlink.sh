# shellcheck shell=bash
# The delayed link of the WAN benchmarks; source it after scripts/lib.sh,
# with $scratch set to a folder of the run. Three network namespaces
# (client, router, sink; link_down tears them down), joined like this:
#
#   client --tap-- vde_switch --wirefilter (25 ms each way)-- vde_switch --tap-- router --veth-- sink
#
# The client is 10.77.1.2, the sink $sink_addr (10.77.2.2). The router
# forwards at 100 Mbit/s through a kernel token bucket (tbf) on each way out,
# whose queue is the link's buffer (see bench/wan.sh for why the rate is not
# wirefilter's). link_down also stops every process in $pids (scripts/lib.sh):
# what runs in the namespaces goes with them. Needs root, vde2 and ethtool
# (link_packages installs them).

# Installs the link's packages when missing (bench only; the tests need none).
link_packages() { # [MORE_PACKAGES...]
  local need=() p
  for p in vde2 ethtool "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
  ((${#need[@]})) || return 0
  echo "  installing ${need[*]}"
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
}

ns_c=qvwan-c-$$ ns_r=qvwan-r-$$ ns_s=qvwan-s-$$
sink_addr=10.77.2.2
daemons=()

link_down() {
  local pidfile
  for pidfile in "${daemons[@]}"; do
    [[ -f $pidfile ]] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  daemons=()
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  for ns in "$ns_c" "$ns_r" "$ns_s"; do ip netns del "$ns" 2>/dev/null || true; done
}

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

link_up() { # CONGESTION_CONTROL QUEUE_BYTES [wirefilter]: the rate and queue in tbf, or in wirefilter
  local cc=$1 queue=$2 shaper=${3:-tbf} ns x dev wf_args=()
  [[ $shaper == wirefilter ]] && wf_args=(-b 12500000 -c "$queue")
  for ns in "$ns_c" "$ns_r" "$ns_s"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
  # Real-time priority: a busy machine would otherwise add its own delays to the wire's.
  in_ns "$ns_c" chrt -f 50 vde_switch -t qvtap0 -s "$scratch/sw-c" -d -p "$scratch/sw-c.pid" </dev/null
  in_ns "$ns_r" chrt -f 50 vde_switch -t qvtap0 -s "$scratch/sw-r" -d -p "$scratch/sw-r.pid" </dev/null
  daemons+=("$scratch/sw-c.pid" "$scratch/sw-r.pid")
  for _ in $(seq 50); do [[ -e $scratch/sw-c/ctl && -e $scratch/sw-r/ctl ]] && break; sleep 0.1; done
  chrt -f 50 wirefilter -v "$scratch/sw-c:$scratch/sw-r" -d 25 "${wf_args[@]}" --daemon --pidfile "$scratch/wf.pid" </dev/null
  daemons+=("$scratch/wf.pid")
  ip link add qvr1 netns "$ns_r" type veth peer name qvs0 netns "$ns_s"
  ip -n "$ns_c" addr add 10.77.1.2/24 dev qvtap0
  ip -n "$ns_r" addr add 10.77.1.1/24 dev qvtap0
  ip -n "$ns_r" addr add 10.77.2.1/24 dev qvr1
  ip -n "$ns_s" addr add "$sink_addr/24" dev qvs0
  for x in "$ns_c:qvtap0" "$ns_r:qvtap0" "$ns_r:qvr1" "$ns_s:qvs0"; do
    ns=${x%%:*} dev=${x#*:}
    ip -n "$ns" link set "$dev" up
    # Packets of the wire's size, so that the queue counts what a router would.
    in_ns "$ns" ethtool -K "$dev" tso off gso off gro off >/dev/null 2>&1 || true
  done
  ip -n "$ns_c" route add default via 10.77.1.1
  ip -n "$ns_s" route add default via 10.77.2.1
  in_ns "$ns_r" sysctl -qw net.ipv4.ip_forward=1
  for ns in "$ns_c" "$ns_s"; do in_ns "$ns" sysctl -qw net.ipv4.tcp_congestion_control="$cc"; done
  if [[ $shaper == tbf ]]; then
    in_ns "$ns_r" tc qdisc add dev qvr1 root tbf rate 100mbit burst 3028 limit "$queue"
    in_ns "$ns_r" tc qdisc add dev qvtap0 root tbf rate 100mbit burst 3028 limit 16000000
  fi
}
