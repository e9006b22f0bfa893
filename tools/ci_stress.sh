#!/usr/bin/env bash
# The suites that deal with timing, run over and over on two cores with a CPU
# hog on the same cores, in the plain, ASan+UBSan and TSan builds: a test that
# passes only on an idle or fast machine fails here rather than in CI.
#   tools/ci_stress.sh [runs]      default 20
# Environment:
#   STRESS_CPUS    cores of the tests and the hog (default 0,1); several sets
#                  separated by spaces ("2,3 4,5 6,7") share the runs out, each
#                  set running its runs one after another with a hog of its own
#   STRESS_PASSES  builds to run (default "plain asan tsan")
#   STRESS_LOGS    folder of the logs (default build-stress)
#   BUILD_CPUS     cores the builds may use (default: any)
#   JOBS           parallel build jobs (default: nproc)
#   STOP_STORM_RUNS      chatrelay programs of the stop storm (default 200; 0
#                        leaves it out), run once after the runs in the plain
#                        build, on all the cores of STRESS_CPUS with their hogs
#   STOP_STORM_PARALLEL  of them at once (default 16); each lives about a
#                        minute (its watchdog pause), so 200 take about 13 min
# At the end (also when interrupted) it prints the failures per test; failed
# tests' output is kept in build-stress/<run>/<pass>/. Exits non-zero when a
# test failed.
set -euo pipefail
source "$(dirname "$0")/sanitize.sh"

RUNS=${1:-20}
STRESS_CPUS=${STRESS_CPUS:-0,1}
read -r -a CPU_SETS <<<"$STRESS_CPUS"
STRESS_PASSES=${STRESS_PASSES:-plain asan tsan}
BUILD_PLAIN=${BUILD_DIR:-$ROOT/build}
LOGS=${STRESS_LOGS:-$ROOT/build-stress}

# The suites that deal with timing (timeouts, threads, processes, servers
# stopped and started), by the start of their test names; a new suite joins
# by its name here. The TSan pass runs what tools/sanitize.sh runs: its build has the threaded tests only.
TIMING_SUITES=(
  WebSocketServer WebhookServer Hostile SlowClients Fault WorkerTest PayloadServerTest EndToEnd ChatrelayProcess
  RunLoop ServerTest Synchronize ThreadFreeOnTerminate AcmeRequest AcmeHttpClient AcmePebble AcmeFlowPebble
  AcmeFlowUnreachable CloudlogDifferential EnrolmentFlow ChallengeServer LoopbackHttpServer AcmeFlowStandIn
  AcmeFlowReuse AcmeComponent EnrolmentStandIn SecondEnrolment PoolExitTest SignalTest DatabaseThreadTest Relayhub
)
# A parameterised suite's tests start with their instantiation's name ("Forms/").
TIMING_TESTS="^([A-Za-z]+/)?($(IFS='|'; echo "${TIMING_SUITES[*]}"))"

build_pass() { # pass
  (
    if [ -n "${BUILD_CPUS:-}" ]; then
      taskset -pc "$BUILD_CPUS" "$BASHPID" >/dev/null
      renice -n 10 "$BASHPID" >/dev/null
    fi
    case $1 in
      plain)
        cmake -S "$ROOT" -B "$BUILD_PLAIN" -G Ninja -DCHATRELAY_WERROR=$WERROR >/dev/null
        cmake --build "$BUILD_PLAIN" -j "$JOBS" ;;
      asan) asan_build ;;
      tsan) tsan_build ;;
    esac
  )
}

list_pass() { # pass
  case $1 in
    plain) ctest --test-dir "$BUILD_PLAIN" -N >/dev/null ;;
    asan) (asan_env; ctest --test-dir "$BUILD_ASAN" -N >/dev/null) ;;
    tsan) (tsan_env; "${TSAN_LAUNCH[@]}" ctest --test-dir "$BUILD_TSAN" -N >/dev/null) ;;
  esac
}

# Runs one pass once on a set of cores; "<test><TAB><failed|tracer|tsan-map>" for each
# test that failed.
run_pass() { # pass run cpus
  local pass=$1 run=$2 cpus=$3 dir selection=() launch=()
  case $pass in
    plain) dir=$BUILD_PLAIN; selection=(-R "$TIMING_TESTS") ;;
    asan) dir=$BUILD_ASAN; selection=(-L "$(labels_of "${ASAN_TARGETS[@]}")" -R "$TIMING_TESTS"); asan_env ;;
    tsan) dir=$BUILD_TSAN; selection=(-L "$(labels_of "${TSAN_TARGETS[@]}")" -R "$TSAN_TESTS"); tsan_env
      launch=("${TSAN_LAUNCH[@]}") ;;
  esac
  local cores log=$LOGS/$run/$pass.ctest.log
  cores=$(taskset -c "$cpus" nproc)
  taskset -c "$cpus" "${launch[@]}" ctest --test-dir "$dir" -j "$cores" --timeout 600 --output-on-failure \
    "${selection[@]}" >"$log" 2>&1 || true
  local name output
  while IFS= read -r name; do
    output=$(log_test_output "$log" "$name")
    printf '%s\n' "$output" >"$LOGS/$run/$pass/${name//\//_}.log"
    if only_tracer_crash "$output"; then
      printf '%s\t%s\n' "$name" tracer
    elif [ "$pass" = tsan ] && only_tsan_mapping_failure "$output"; then
      printf '%s\t%s\n' "$name" tsan-map
    else
      printf '%s\t%s\n' "$name" failed
    fi
  done < <(log_failed_tests "$log")
  echo "ci_stress: run $run pass $pass on cores $cpus: $(grep -cE '^ *[0-9]+/[0-9]+ Test +#' "$log") tests" >&2
}

HOGS=()
RUNNERS=()
stop_hogs() {
  local pid
  for pid in "${RUNNERS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${HOGS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${HOGS[@]}"; do wait "$pid" 2>/dev/null || true; done
  HOGS=()
}

summary() {
  stop_hogs
  [ -d "$LOGS" ] || return 0
  cat "$LOGS"/results.* >"$LOGS/results" 2>/dev/null || : >"$LOGS/results"
  local done_runs
  done_runs=$(cat "$LOGS"/runs_done.* 2>/dev/null | awk '{ n += $1 } END { print n + 0 }')
  echo
  echo "ci_stress: $done_runs of $RUNS runs done on cores $STRESS_CPUS, a CPU hog on each set (passes: $STRESS_PASSES)"
  if [ -s "$LOGS/results" ]; then
    echo "ci_stress: failures per test (pass, test, runs failed, runs; 'tracer' = LeakSanitizer's tracer crash alone, 'tsan-map' = ThreadSanitizer's runtime failing to map its shadow before any finding; tools/sanitize.sh reruns both):"
    awk -F'\t' -v runs="$done_runs" '{ key = $2 "\t" $3 "\t" $4; n[key]++; at[key] = at[key] " " $1 }
      END { for (k in n) { split(k, f, "\t"); printf "  %-5s %-70s %-7s %d of %d (runs%s)\n", f[1], f[2], f[3], n[k], runs, at[k] } }' \
      "$LOGS/results" | sort
  fi
  echo "ci_stress: $(awk -F'\t' '$4 == "failed"' "$LOGS/results" | wc -l) failures in $done_runs runs"
}

# The runs first, first + step, ... on one set of cores, with a hog beside them.
runs_on() { # cpus first step
  local cpus=$1 first=$2 step=$3 run pass tag=${1//,/-} started=$SECONDS
  : >"$LOGS/results.$tag"
  echo 0 >"$LOGS/runs_done.$tag"
  for ((run = first; run <= RUNS; run += step)); do
    for pass in $STRESS_PASSES; do
      mkdir -p "$LOGS/$run/$pass"
      run_pass "$pass" "$run" "$cpus" | sed "s/^/$run\t$pass\t/" >>"$LOGS/results.$tag"
    done
    echo $(($(cat "$LOGS/runs_done.$tag") + 1)) >"$LOGS/runs_done.$tag"
    echo "ci_stress: run $run of $RUNS over on cores $cpus after $(((SECONDS - started) / 60)) min;" \
      "$(awk -F'\t' '$4 == "failed"' "$LOGS/results.$tag" | wc -l) failures so far there" >&2
  done
}

# Many chatrelay programs started and stopped by a signal at random moments,
# several at once in one lock folder (tests/relay/stop_storm_test.cpp).
stop_storm() {
  local runs=${STOP_STORM_RUNS:-200} log=$LOGS/stop_storm.log cpus
  [ "$runs" -gt 0 ] && [[ " $STRESS_PASSES " == *" plain "* ]] || return 0
  cpus=$(IFS=,; echo "${CPU_SETS[*]// /,}")
  echo "ci_stress: stop storm of $runs programs on cores $cpus" >&2
  if STOP_STORM_RUNS=$runs STOP_STORM_PARALLEL=${STOP_STORM_PARALLEL:-16} taskset -c "$cpus" \
    "$BUILD_PLAIN/tests/relay/relay_tests" --gtest_filter='StopStorm.*' >"$log" 2>&1; then
    grep '^stop storm:' "$log" >&2 || true
  else
    printf 'storm\tplain\tStopStorm.EveryProgramEndsInTimeAndTheEngineStaysFree\tfailed\n' >>"$LOGS/results.storm"
    echo "ci_stress: the stop storm failed, see $log" >&2
  fi
}

main() {
  rm -rf "$LOGS"
  mkdir -p "$LOGS"
  local pass i
  for pass in $STRESS_PASSES; do build_pass "$pass"; done
  # The test lists, made once before the runs: a list older than its
  # executable is made anew by the first ctest, and runs on several sets of
  # cores would all write it at once.
  for pass in $STRESS_PASSES; do list_pass "$pass"; done

  trap summary EXIT
  trap 'exit 130' INT TERM
  # A busy loop beside the tests of each set: a machine as loaded as a shared CI runner.
  local cpus
  for cpus in "${CPU_SETS[@]}"; do
    taskset -c "$cpus" bash -c 'while :; do :; done' &
    HOGS+=($!)
  done
  for i in "${!CPU_SETS[@]}"; do
    runs_on "${CPU_SETS[$i]}" $((i + 1)) "${#CPU_SETS[@]}" &
    RUNNERS+=($!)
  done
  for i in "${RUNNERS[@]}"; do wait "$i"; done
  RUNNERS=()
  stop_storm
  ! cat "$LOGS"/results.* | awk -F'\t' '$4 == "failed" { found = 1 } END { exit !found }'
}

main
