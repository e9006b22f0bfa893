# shellcheck shell=bash
# What the benchmark scripts share. Sourced; sets ROOT and BUILD.
#   BUILD_BENCH     build folder (default build-bench: the bench preset of
#                   CMakePresets.json, Release)
#   BENCH_NO_BUILD  1: use the programs in the build folder as they are
#   BENCH_JOBS      the build's parallel jobs (default: nproc)
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_BENCH:-$ROOT/build-bench}

bench_build() { # target...
  [ -z "${BENCH_NO_BUILD:-}" ] || return 0
  cmake -S "$ROOT" --preset bench -B "$BUILD" >/dev/null
  cmake --build "$BUILD" -j "${BENCH_JOBS:-$(nproc)}" --target "$@" >/dev/null
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() { # port seconds
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    port_open "$1" && return 0
    sleep 0.05
  done
  return 1
}

# The median of numbers separated by blanks.
median() { # numbers
  tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
