#!/usr/bin/env bash
# The tests under AddressSanitizer + UndefinedBehaviorSanitizer (the code that
# takes outside input or runs threads), then the threaded tests under
# ThreadSanitizer.
#   tools/sanitize.sh            both passes
#   tools/sanitize.sh asan|tsan  one pass
#   tools/sanitize.sh build asan|tsan   a build only
# Builds: the presets asan-ubsan (clang, -O1; the fuzz targets too) and tsan
# (-O1) of CMakePresets.json, in build-asan and build-tsan (BUILD_ASAN /
# BUILD_TSAN override).
# Exits non-zero when a build or a test fails. tools/ci_stress.sh sources it
# for the builds, the options and the reading of ctest's logs.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
WERROR=OFF
[ "${CI:-}" = "true" ] && WERROR=ON
BUILD_ASAN=${BUILD_ASAN:-$ROOT/build-asan}
BUILD_TSAN=${BUILD_TSAN:-$ROOT/build-tsan}

# The test executables each pass builds and runs; a new suite joins a pass by
# its target name here. Nothing else is built twice: no benchmarks, no
# programs but the ones these tests start.
# ASan+UBSan: every library that parses outside input or runs threads, and
# the enrolment dialog, which drives the ACME client and writes the key files.
ASAN_TARGETS=(util_tests common_tests platform_tests db_tests relay_tests relay_settings_tests acme_tests enrol_tests)
# TSan: the executables whose code runs threads of its own, each built from
# only the sources that run those threads (THREADED in tests/*/CMakeLists.txt):
# the HTTPS server, the webhook server, the worker, the hostile-input,
# slow-client and fault tests against them, the main-thread call queue and the
# ACME client's submitted requests. Every test of that build runs;
# TSAN_TESTS narrows it to a pattern.
TSAN_TARGETS=(platform_tests relay_tests acme_tests)
TSAN_TESTS=${TSAN_TESTS:-.}

# A build of CMakePresets.json (its compilers and flags) in the given folder.
configure() { # preset dir
  cmake -S "$ROOT" --preset "$1" -B "$2" -DCHATRELAY_WERROR=$WERROR >/dev/null
}

# ctest's label selection of the tests of the given executables (each test
# carries its executable's name as label).
labels_of() { # target...
  local IFS='|'
  echo "^($*)\$"
}

# The ASan+UBSan build (preset asan-ubsan) is clang's, so that the fuzz
# targets (tools/fuzz.sh) come from the same build, their coverage feedback
# reaching all the code under test, instead of a fourth build of everything.
# -O1, not -O0: -O0 would save a quarter of this build's CPU time, but the
# fuzz targets would try up to six times fewer inputs in the smoke run's time.
asan_configure() {
  configure asan-ubsan "$BUILD_ASAN"
}

# The fuzz targets, one per tests/fuzz/fuzz_*.cpp.
mapfile -t FUZZ_TARGETS < <(cd "$ROOT/tests/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')

asan_build() {
  echo "sanitize: ASan+UBSan build in $BUILD_ASAN (${ASAN_TARGETS[*]} and the fuzz targets)"
  asan_configure
  cmake --build "$BUILD_ASAN" -j "$JOBS" --target "${ASAN_TARGETS[@]}" "${FUZZ_TARGETS[@]}"
}

asan_env() {
  # Leaks inside libraries we do not build (Qt's font cache, the Firebird
  # engine's process-wide state) are listed, narrowly, in lsan.supp.
  # intercept_tls_get_addr=0: clang 14's runtime takes the placement of a
  # dynamic TLS block (the Firebird libraries', loaded at run time) for an old
  # glibc header and reads a bogus range from it, and LeakSanitizer's tracer
  # then crashes scanning it ("Tracer caught signal 11"), in some builds in
  # every test that loads the engine. The blocks are still scanned: they are
  # heap blocks that the thread's DTV points to.
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:intercept_tls_get_addr=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$ROOT/tools/lsan.supp:print_suppressions=0"
}

tsan_build() {
  echo "sanitize: TSan build in $BUILD_TSAN (the threaded tests of ${TSAN_TARGETS[*]})"
  configure tsan "$BUILD_TSAN"
  cmake --build "$BUILD_TSAN" -j "$JOBS" --target "${TSAN_TARGETS[@]}"
}

# GCC 12's TSan runtime now and then computes a shadow mapping of hundreds of
# terabytes for memory the kernel placed at a random address ("ThreadSanitizer
# failed to allocate ... (errno: 12)"), ending a test midway without a finding;
# with the address space not randomised its layout mostly holds (it still
# failed once in about 1,800 test runs under load: see tsan_pass).
TSAN_LAUNCH=(setarch "$(uname -m)" -R)

# No lock-order checks: the runtime keeps at most 64 locks per thread for
# them, and the Firebird engine's read locks, taken again and again where the
# runtime cannot follow their release, fill that on a thread that calls the
# engine for long (the relay's database thread), which ends the run with a
# failed CHECK. Races are still reported.
tsan_env() {
  export TSAN_OPTIONS="halt_on_error=1:detect_deadlocks=0:history_size=4:suppressions=$ROOT/tools/tsan.supp"
}

asan_pass() {
  asan_build
  asan_env
  local labels log=$BUILD_ASAN/sanitize-asan.log
  labels=$(labels_of "${ASAN_TARGETS[@]}")
  if logged "$log" ctest --test-dir "$BUILD_ASAN" --output-on-failure -j "$JOBS" --timeout 600 -L "$labels"; then
    return 0
  fi
  # LeakSanitizer's own tracer could crash at exit ("Tracer caught signal";
  # see asan_env): no finding, only no leak check. Only a test whose every
  # assertion passed and whose sole failure is that crash runs once more with
  # leak checking, then, if the tracer fails again, under ASan and UBSan
  # alone. A test that failed in any other way is never run again, so that a
  # flaky failure cannot pass on a rerun.
  local again
  again=$(reruns_only "$log" only_tracer_crash) || return 1
  echo "sanitize: LeakSanitizer's tracer failed in: ${again//|/ }; running those once more"
  if logged "$log.again" ctest --test-dir "$BUILD_ASAN" --output-on-failure --timeout 600 -R "^($again)\$"; then
    return 0
  fi
  again=$(reruns_only "$log.again" only_tracer_crash) || return 1
  echo "sanitize: leak checking cannot run for ${again//|/ }; they run under ASan and UBSan without it"
  ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
    ctest --test-dir "$BUILD_ASAN" --output-on-failure --timeout 600 -R "^($again)\$"
}

tsan_pass() {
  tsan_build
  tsan_env
  local log=$BUILD_TSAN/sanitize-tsan.log
  if logged "$log" "${TSAN_LAUNCH[@]}" ctest --test-dir "$BUILD_TSAN" --output-on-failure -j "$JOBS" --timeout 600 \
    -L "$(labels_of "${TSAN_TARGETS[@]}")" -R "$TSAN_TESTS"; then
    return 0
  fi
  # The runtime's failure to map its shadow (see TSAN_LAUNCH) ends a test
  # midway without a finding. A test that died of it alone, with no race
  # reported and no assertion failed, runs once more and must pass whole.
  local again
  again=$(reruns_only "$log" only_tsan_mapping_failure) || return 1
  echo "sanitize: ThreadSanitizer could not map its shadow in: ${again//|/ }; running those once more"
  "${TSAN_LAUNCH[@]}" ctest --test-dir "$BUILD_TSAN" --output-on-failure --timeout 600 -R "^($again)\$"
}

# The tests that failed in a ctest log written with --output-on-failure. Read
# from the log rather than the build folder's Testing/, which runs of the same
# build on other cores (tools/ci_stress.sh) may be writing at the same time.
log_failed_tests() { # log
  sed -n '/^The following tests FAILED:/,/^[^\t]/ s/^\t *[0-9]* - \(.*\) (.*)$/\1/p' "$1"
}

# The output of one test in such a log: the lines after its result line up to
# the next line of ctest's own.
log_test_output() { # log name
  awk -v name="$2" '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      line = $0; sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", line)
      inside = substr(line, 1, length(name) + 1) == name " "; next }
    /^ +Start +[0-9]+: / || /^[0-9]+% tests passed/ { inside = 0 }
    inside { print }' "$1"
}

# A command (ctest with --output-on-failure), its output on the terminal and
# in a log; its exit status.
logged() { # log command...
  local log=$1
  shift
  "$@" 2>&1 | tee "$log"
}

# Whether a test's output shows every assertion passed and LeakSanitizer's
# tracer crashing at exit as its only failure.
only_tracer_crash() { # output
  grep -q "LeakSanitizer has encountered a fatal error" <<<"$1" &&
    grep -q '^\[  PASSED  \]' <<<"$1" &&
    ! grep -q '^\[  FAILED  \]' <<<"$1" &&
    ! grep -qE "ERROR: (AddressSanitizer|LeakSanitizer: detected)|runtime error:" <<<"$1"
}

# Whether a test died of ThreadSanitizer's runtime failing to map memory of
# its own (errno 12) before any race was reported or any assertion failed.
only_tsan_mapping_failure() { # output
  grep -qE "ThreadSanitizer failed to allocate .*\(errno: 12\)" <<<"$1" &&
    ! grep -q "WARNING: ThreadSanitizer:" <<<"$1" &&
    ! grep -qE '^\[  FAILED  \]|: Failure$' <<<"$1"
}

# The failed tests of a ctest log, as one regular expression ("A\.b|C\.d"),
# when the predicate holds for the output of each; fails, naming the others,
# when any test failed in another way.
reruns_only() { # log predicate
  local log=$1 predicate=$2 name rerun=() other=()
  while IFS= read -r name; do
    if "$predicate" "$(log_test_output "$log" "$name")"; then
      rerun+=("$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$name")")
    else
      other+=("$name")
    fi
  done < <(log_failed_tests "$log")
  if ((${#other[@]})) || ! ((${#rerun[@]})); then
    echo "sanitize: failed, not run again: ${other[*]}" >&2
    return 1
  fi
  local IFS='|'
  echo "${rerun[*]}"
}

# Sourced by another script: the functions only.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

case "${1:-all}" in
  asan) asan_pass ;;
  tsan) tsan_pass ;;
  all) asan_pass; tsan_pass ;;
  build)
    case "${2:-}" in
      asan) asan_build ;;
      tsan) tsan_build ;;
      *) echo "usage: tools/sanitize.sh build asan|tsan" >&2; exit 2 ;;
    esac
    echo "sanitize: $2 build done"
    exit 0
    ;;
  *) echo "usage: tools/sanitize.sh [asan|tsan|build asan|build tsan]" >&2; exit 2 ;;
esac
echo "sanitize: passed"
