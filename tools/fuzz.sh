#!/usr/bin/env bash
# libFuzzer targets of every parser of outside input (tests/fuzz/fuzz_*.cpp).
#   tools/fuzz.sh smoke               replay every regression input, then fuzz each target briefly
#   tools/fuzz.sh run <target> <sec>  fuzz one target (name with or without "fuzz_") for that long
#   tools/fuzz.sh build               build only
# Built in the clang ASan+UBSan build of tools/sanitize.sh, build-asan
# (BUILD_ASAN overrides).
# Seeds: tests/data/fuzz/<target>/seeds; inputs that once crashed:
# tests/data/fuzz/<target>/regressions (replayed by smoke). New findings are
# written to build-asan/artifacts/<target>/; the growing corpus stays in
# build-asan/corpus/<target>/.
set -euo pipefail
source "$(dirname "$0")/sanitize.sh"
BUILD=$BUILD_ASAN
DATA=$ROOT/tests/data/fuzz
SMOKE_SECONDS=${SMOKE_SECONDS:-25}

TARGETS=("${FUZZ_TARGETS[@]}")

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$ROOT/tools/lsan.supp:print_suppressions=0"

build() {
  asan_configure
  cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}"
}

# target seconds [libFuzzer options...]
fuzz_one() {
  local t=$1 seconds=$2 name=${1#fuzz_}
  shift 2
  local corpus=$BUILD/corpus/$t artifacts=$BUILD/artifacts/$t/
  mkdir -p "$corpus" "$artifacts"
  local dict=()
  [ -f "$DATA/$name.dict" ] && dict=(-dict="$DATA/$name.dict")
  local seeds=()
  [ -d "$DATA/$name/seeds" ] && seeds=("$DATA/$name/seeds")
  "$BUILD/tests/fuzz/$t" "$corpus" "${seeds[@]}" "${dict[@]}" -max_total_time="$seconds" \
    -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$@" >"$BUILD/$t.log" 2>&1
}

replay() { # target
  local t=$1 dir=$DATA/${1#fuzz_}/regressions
  [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ] || return 0
  echo "fuzz: replaying $(ls "$dir" | wc -l) regression input(s) of $t"
  "$BUILD/tests/fuzz/$t" -runs=1 "$dir"/* >"$BUILD/$t.replay.log" 2>&1 || {
    tail -40 "$BUILD/$t.replay.log"
    return 1
  }
}

case "${1:-}" in
  build)
    build
    ;;
  smoke)
    build
    failed=0
    for t in "${TARGETS[@]}"; do replay "$t" || failed=1; done
    # The targets run side by side: one process each, all cores to spare.
    # A fixed seed, so that a run repeats what an earlier one on the same
    # sources tried: a finding is a fault, not the luck of the draw.
    pids=()
    for t in "${TARGETS[@]}"; do
      fuzz_one "$t" "$SMOKE_SECONDS" -seed="${FUZZ_SEED:-1}" & pids+=($!)
    done
    for i in "${!TARGETS[@]}"; do
      t=${TARGETS[$i]}
      if wait "${pids[$i]}"; then
        echo "fuzz: $t ok ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$BUILD/$t.log" | awk '{print $2}') runs)"
      else
        failed=1
        echo "fuzz: $t FAILED; log $BUILD/$t.log, input in $BUILD/artifacts/$t/"
        tail -60 "$BUILD/$t.log"
      fi
    done
    exit $failed
    ;;
  run)
    [ $# -eq 3 ] || { echo "usage: tools/fuzz.sh run <target> <seconds>" >&2; exit 2; }
    t=fuzz_${2#fuzz_}
    [ -f "$ROOT/tests/fuzz/$t.cpp" ] || { echo "fuzz: no target $t (have: ${TARGETS[*]})" >&2; exit 2; }
    TARGETS=("$t")
    build
    replay "$t"
    if fuzz_one "$t" "$3"; then
      grep -E 'stat::(number_of_executed_units|peak_rss_mb)' "$BUILD/$t.log" || true
      echo "fuzz: $t ok"
    else
      tail -60 "$BUILD/$t.log"
      echo "fuzz: $t FAILED; input in $BUILD/artifacts/$t/"
      exit 1
    fi
    ;;
  *)
    echo "usage: tools/fuzz.sh smoke | run <target> <seconds> | build" >&2
    exit 2
    ;;
esac
