#!/usr/bin/env bash
# The Agent at rest: its memory (RSS) and how often its threads wake up while
# nothing happens (voluntary and involuntary context switches of every thread
# over a quiet window; zero timers should fire). Before the window opens the
# Agent has done analytics work (an identify and a track call, against a
# local analytics service while the network is reachable), so the HTTP
# client's thread is running. Measured in each reachability mode. Peers in the
# same run: a bare Qt application (bench/qt_idle_bench) and sleep(1).
#
#   bench/idle.sh [BUILD_DIR] [SECONDS]     (IDLE_MODES="auto reachable unreachable")
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
window=${2:-${IDLE_SECONDS:-60}}
modes=${IDLE_MODES:-auto reachable unreachable}
agent=$build/apps/quorvandel-agent
ctl=$build/apps/quorvandel-agentctl
peer=$build/bench/qt_idle_bench
for program in "$agent" "$ctl" "$peer"; do
  [[ -x $program ]] || { echo "idle: $program is missing (build first)" >&2; exit 1; }
done

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=offscreen

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Context switches of one thread.
thread_switches() {
  awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {s += $2} END {print s + 0}' "$1/status" 2>/dev/null || echo 0
}
# "TID NAME SWITCHES" for every thread of a process.
thread_table() {
  for task in /proc/"$1"/task/*; do
    echo "$(basename "$task") $(tr -d ' ' <"$task/comm" 2>/dev/null || echo '?') $(thread_switches "$task")"
  done
}
switches() { thread_table "$1" | awk '{s += $3} END {print s + 0}'; }
threads() { ls /proc/"$1"/task | wc -l; }

# The local analytics service: answers every request with 200.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 "$here/bench/sink.py" "$port" &
pids+=("$!")
# Listening before the Agent sends: a refused call would be retried within the window.
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

"$peer" &
peer_pid=$!; pids+=("$peer_pid")
sleep 1000 &
sleep_pid=$!; pids+=("$sleep_pid")

printf '%-34s %10s %8s %22s\n' "process" "RSS KiB" "threads" "wake-ups in ${window}s"
status=0
for mode in $modes; do
  home=$scratch/$mode
  mkdir -p "$home"/{config,data,runtime,tmp}
  chmod 700 "$home/runtime"
  socket=$home/runtime/quorvandel/com.quorvandel.Agent.socket
  XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/runtime \
    TMPDIR=$home/tmp QUORVANDEL_AGENT_CONFIG=$home/config/agent.conf \
    QUORVANDEL_NETWORK_REACHABILITY=$mode QUORVANDEL_ANALYTICS_BASE_URL=http://127.0.0.1:$port \
    QUORVANDEL_ANALYTICS_WRITE_KEY=bench-write-key QUORVANDEL_LOOKUP_DIG=/nonexistent/dig \
    QUORVANDEL_LOOKUP_GEOLOCATION_HOST=127.0.0.1:$port \
    "$agent" 2>"$home/agent.log" &
  agent_pid=$!; pids+=("$agent_pid")
  for _ in $(seq 100); do
    [[ -S $socket ]] && break
    sleep 0.1
  done
  [[ -S $socket ]] || { echo "idle: the Agent did not start" >&2; cat "$home/agent.log" >&2; exit 1; }
  "$ctl" --socket "$socket" identify bench-user --trait plan=team >/dev/null
  "$ctl" --socket "$socket" track "Bench Idle" --user bench-user --prop mode="$mode" >/dev/null
  # Let the calls settle: their answers, the address lookup of the first
  # reachability report, and the HTTP client let go a few seconds after it.
  sleep 8

  before_agent=$(thread_table "$agent_pid")
  before_peer=$(switches "$peer_pid")
  before_sleep=$(switches "$sleep_pid")
  sleep "$window"
  after_agent=$(thread_table "$agent_pid")
  agent_wakeups=$(( $(awk '{s += $3} END {print s + 0}' <<<"$after_agent") - $(awk '{s += $3} END {print s + 0}' <<<"$before_agent") ))
  peer_wakeups=$(( $(switches "$peer_pid") - before_peer ))
  sleep_wakeups=$(( $(switches "$sleep_pid") - before_sleep ))

  printf '%-34s %10s %8s %22s\n' "quorvandel-agent ($mode)" "$(rss_kib "$agent_pid")" "$(threads "$agent_pid")" "$agent_wakeups"
  # Per thread, so that a thread that keeps waking up is named.
  join <(sort <<<"$before_agent") <(sort <<<"$after_agent") | while read -r tid name before _ after; do
    printf '  %-32s %10s %8s %22s\n' "thread $tid $name" "" "" "$((after - before))"
  done
  printf '%-34s %10s %8s %22s\n' "qt_idle_bench" "$(rss_kib "$peer_pid")" "$(threads "$peer_pid")" "$peer_wakeups"
  printf '%-34s %10s %8s %22s\n' "sleep" "$(rss_kib "$sleep_pid")" "$(threads "$sleep_pid")" "$sleep_wakeups"
  awk -v a="$(rss_kib "$agent_pid")" -v p="$(rss_kib "$peer_pid")" -v m="$mode" \
    'BEGIN {printf "RSS ratio quorvandel-agent (%s) / qt_idle_bench: %.2f\n", m, a / p}'
  echo "wake-ups quorvandel-agent ($mode) - qt_idle_bench: $((agent_wakeups - peer_wakeups))"
  ((agent_wakeups == 0)) || status=1
  kill "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
done
((status == 0)) || echo "idle: the Agent woke up while nothing happened" >&2
exit $status
