# Shell pieces shared by the demo and the benchmarks; source it.

# A free TCP port on loopback.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Waits up to 10 s until something listens on a loopback port.
wait_for_port() { # PORT
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A file of random bytes of this size, made once and kept for later runs.
random_file() { # PATH BYTES
  if [[ ! -f $1 || $(stat -c %s "$1") -ne $2 ]]; then
    head -c "$2" /dev/urandom >"$1"
  fi
}

# What a storage benchmark starts from: the build's storage_bench, an output
# folder bench/out/NAME and a 1 GiB random file in it. Sets build, bench_bin,
# out and big.
storage_bench_setup() { # NAME [BUILD_DIR]
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=$(cd "${2:-$root/build}" && pwd)
  bench_bin="$build/bench/storage_bench"
  [[ -x $bench_bin ]] || { echo "missing $bench_bin: build first" >&2; exit 1; }
  out="$root/bench/out/$1"
  mkdir -p "$out"
  big="$out/big-1GiB.bin"
  random_file "$big" $((1 << 30))
}

# Timing for the benchmarks, whose peers run interleaved, a few rounds each,
# so that a busy moment of the shared machine weighs on no single peer.
#   bench_time NAME COMMAND...  runs the command (output in $out/NAME.log) and
#                               keeps its wall-clock seconds among NAME's and
#                               its peak RSS if it is NAME's highest; after a
#                               failure NAME is skipped (status 1)
#   bench_drop NAME WHY         the last run of NAME does not count, nor any later
#   bench_median NAME           the median of NAME's seconds (empty: none)
#   bench_report NAME BYTES     median seconds, MiB/s and highest peak RSS
#   bench_ratio A B [GOAL]      A's throughput as a fraction of B's, from medians
declare -A bench_seconds=() bench_rss=() bench_failed=()
bench_time() { # NAME COMMAND...
  local name=$1 start end kib
  shift
  [[ -z ${bench_failed[$name]:-} ]] || return 1
  start=$(date +%s.%N)
  if ! /usr/bin/time -f "max_rss_kib=%M" "$@" >"$out/$name.log" 2>&1; then
    bench_drop "$name" "FAILED: $(tail -3 "$out/$name.log")"
    return 1
  fi
  end=$(date +%s.%N)
  bench_seconds[$name]+="$(echo "$end - $start" | bc -l) "
  kib=$(grep -o 'max_rss_kib=[0-9]*' "$out/$name.log" | tail -1 | cut -d= -f2)
  if ((kib > ${bench_rss[$name]:-0})); then bench_rss[$name]=$kib; fi
}
bench_drop() { # NAME WHY
  echo "  $1 $2"
  bench_failed[$1]=1
  bench_seconds[$1]=""
}
bench_median() { # NAME
  # shellcheck disable=SC2086
  printf '%s\n' ${bench_seconds[$1]:-} | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
bench_report() { # NAME BYTES
  local s runs
  s=$(bench_median "$1")
  [[ -n $s ]] || return 0
  runs=$(wc -w <<<"${bench_seconds[$1]}")
  printf '  %-20s %8.2f s %9.1f MiB/s  peak RSS %5d MiB  (median of %d)\n' "$1" "$s" \
    "$(echo "$2 / 1048576 / $s" | bc -l)" "$((${bench_rss[$1]:-0} / 1024))" "$runs"
}
bench_ratio() { # A B [GOAL]
  local a b goal=${3:+ (goal >= $3)}
  a=$(bench_median "$1") b=$(bench_median "$2")
  [[ -n $a && -n $b ]] || { echo "  $1 / $2: n/a"; return 0; }
  printf '  throughput %s / %s = %.2f%s\n' "$1" "$2" "$(echo "$b / $a" | bc -l)" "$goal"
}
# The peak RSS of NAME against the goal of the storage client.
bench_rss_line() { # NAME
  [[ -n ${bench_rss[$1]:-} ]] || return 0
  printf '  %s peak RSS %d MiB (goal < 64)\n' "$1" "$((${bench_rss[$1]} / 1024))"
}

# Background processes to stop when the script ends: add with `pids+=($!)`.
# A script with more to clean up defines cleanup_more().
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if declare -F cleanup_more >/dev/null; then cleanup_more; fi
}
trap cleanup EXIT
