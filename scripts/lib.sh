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

# Background processes to stop when the script ends: add with `pids+=($!)`.
# A script with more to clean up defines cleanup_more().
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if declare -F cleanup_more >/dev/null; then cleanup_more; fi
}
trap cleanup EXIT
