#!/usr/bin/env bash
# The test suite under AddressSanitizer + UndefinedBehaviorSanitizer (every
# test), then the threaded server and worker tests under ThreadSanitizer.
#   tools/sanitize.sh            both passes
#   tools/sanitize.sh asan|tsan  one pass
# Build folders: build-asan and build-tsan (BUILD_ASAN / BUILD_TSAN override).
# Exits non-zero when a build or a test fails.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=$(nproc)
WERROR=OFF
[ "${CI:-}" = "true" ] && WERROR=ON

# Tests that run threads of their own: the HTTPS server, the webhook server,
# the worker, and the hostile-input and fault tests against them.
TSAN_TESTS=${TSAN_TESTS:-'^(WebSocketServer|WebhookServer|WorkerTest|PayloadTest|PayloadServerTest|Hostile|Fault)'}

configure() { # dir sanitizer [extra cmake arguments]
  local dir=$1 sanitizer=$2
  shift 2
  # -O1 and line tables only: a quicker build, and stacks the reports can name.
  # At -O1 GCC 12 also takes Asio's coroutine frames in the TSan build for a
  # mismatched new/delete; the normal build keeps that warning.
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -Wno-mismatched-new-delete" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCHATRELAY_WERROR=$WERROR -DCHATRELAY_SANITIZE="$sanitizer" -DCHATRELAY_BENCH=OFF "$@" >/dev/null
}

asan_pass() {
  local dir=${BUILD_ASAN:-$ROOT/build-asan}
  echo "sanitize: ASan+UBSan build in $dir"
  configure "$dir" asan-ubsan
  cmake --build "$dir" -j "$JOBS"
  # Leaks inside libraries we do not build (Qt's font cache, the Firebird
  # engine's process-wide state) are listed, narrowly, in lsan.supp.
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$ROOT/tools/lsan.supp:print_suppressions=0"
  local out=$dir/sanitize-ctest.log
  if ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600 2>&1 | tee "$out"; then
    return 0
  fi
  # LeakSanitizer's own tracer can crash at exit while the embedded Firebird
  # engine's threads wind down ("Tracer caught signal"): no finding, only no
  # leak check. Those tests run once more with leak checking, then, if the
  # tracer fails again, under ASan and UBSan alone. Any real report fails.
  local real_report="ERROR: (AddressSanitizer|LeakSanitizer: detected)|runtime error:"
  if grep -q "LeakSanitizer has encountered a fatal error" "$out" && ! grep -qE "$real_report" "$out"; then
    echo "sanitize: LeakSanitizer's tracer failed; running the failed tests once more"
    if ctest --test-dir "$dir" --output-on-failure --timeout 600 --rerun-failed 2>&1 | tee "$out.again"; then
      return 0
    fi
    if grep -q "LeakSanitizer has encountered a fatal error" "$out.again" && ! grep -qE "$real_report" "$out.again"; then
      echo "sanitize: leak checking cannot run for these tests; they run under ASan and UBSan without it:"
      grep -E "^\s+[0-9]+ - " "$out.again" || true
      ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
        ctest --test-dir "$dir" --output-on-failure --timeout 600 --rerun-failed
      return
    fi
  fi
  return 1
}

tsan_pass() {
  local dir=${BUILD_TSAN:-$ROOT/build-tsan}
  echo "sanitize: TSan build in $dir (tests matching: $TSAN_TESTS)"
  configure "$dir" tsan
  cmake --build "$dir" -j "$JOBS" --target platform_tests relay_tests
  local supp=()
  [ -f "$ROOT/tools/tsan.supp" ] && supp=("suppressions=$ROOT/tools/tsan.supp")
  # Only the test binaries built above: others would be discovered as missing.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4${supp:+:${supp[*]}}" \
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600 -R "$TSAN_TESTS"
}

case "${1:-all}" in
  asan) asan_pass ;;
  tsan) tsan_pass ;;
  all) asan_pass; tsan_pass ;;
  *) echo "usage: tools/sanitize.sh [asan|tsan]" >&2; exit 2 ;;
esac
echo "sanitize: passed"
