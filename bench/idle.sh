#!/usr/bin/env bash
# The Agent at rest: its memory (RSS) and how often its threads wake up while
# nothing happens (voluntary and involuntary context switches of every thread
# over a quiet window; zero timers should fire). Peers in the same run: a bare
# Qt application (bench/qt_idle_bench) and sleep(1).
#
#   bench/idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
window=${2:-10}
agent=$build/apps/quorvandel-agent
peer=$build/bench/qt_idle_bench
for program in "$agent" "$peer"; do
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
mkdir -p "$scratch"/{config,data,runtime,tmp}
chmod 700 "$scratch/runtime"
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/runtime
export TMPDIR=$scratch/tmp QUORVANDEL_AGENT_CONFIG=$scratch/config/agent.conf QT_QPA_PLATFORM=offscreen

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Context switches of all threads of a process.
switches() {
  local total=0 n
  for status in /proc/"$1"/task/*/status; do
    n=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {s += $2} END {print s + 0}' "$status" 2>/dev/null || echo 0)
    total=$((total + n))
  done
  echo "$total"
}
threads() { ls /proc/"$1"/task | wc -l; }

"$agent" 2>"$scratch/agent.log" &
agent_pid=$!; pids+=("$agent_pid")
"$peer" &
peer_pid=$!; pids+=("$peer_pid")
sleep 1000 &
sleep_pid=$!; pids+=("$sleep_pid")

for _ in $(seq 100); do
  [[ -S $XDG_RUNTIME_DIR/quorvandel/com.quorvandel.Agent.socket ]] && break
  sleep 0.1
done
[[ -S $XDG_RUNTIME_DIR/quorvandel/com.quorvandel.Agent.socket ]] || { echo "idle: the Agent did not start" >&2; cat "$scratch/agent.log" >&2; exit 1; }
# Let start-up settle: the first reachability report's address lookup, and
# the HTTP client let go a few seconds after it.
sleep 8

declare -A before
for name in agent peer sleep; do
  pid_var=${name}_pid; before[$name]=$(switches "${!pid_var}")
done
sleep "$window"

printf '%-22s %10s %8s %22s\n' "process" "RSS KiB" "threads" "wake-ups in ${window}s"
declare -A rss wakeups
for name in agent peer sleep; do
  pid_var=${name}_pid; pid=${!pid_var}
  rss[$name]=$(rss_kib "$pid")
  wakeups[$name]=$(( $(switches "$pid") - ${before[$name]} ))
  label=$name; [[ $name == agent ]] && label=quorvandel-agent; [[ $name == peer ]] && label=qt_idle_bench
  printf '%-22s %10s %8s %22s\n' "$label" "${rss[$name]}" "$(threads "$pid")" "${wakeups[$name]}"
done
awk -v a="${rss[agent]}" -v p="${rss[peer]}" 'BEGIN {printf "RSS ratio quorvandel-agent / qt_idle_bench: %.2f\n", a / p}'
echo "wake-ups quorvandel-agent - qt_idle_bench: $(( ${wakeups[agent]} - ${wakeups[peer]} ))"
