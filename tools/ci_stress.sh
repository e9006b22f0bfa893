#!/usr/bin/env bash
# The suites that deal with timing, run over and over on two cores with a CPU
# hog on the same cores, in the plain, ASan+UBSan and TSan builds: a test that
# passes only on an idle or fast machine fails here rather than in CI.
#   tools/ci_stress.sh [runs]      default 20
# Environment:
#   STRESS_CPUS    cores of the tests and the hog (default 0,1)
#   STRESS_PASSES  builds to run (default "plain asan tsan")
#   BUILD_CPUS     cores the builds may use (default: any)
#   JOBS           parallel build jobs (default: nproc)
# At the end (also when interrupted) it prints the failures per test; failed
# tests' output is kept in build-stress/<run>/<pass>/. Exits non-zero when a
# test failed.
set -euo pipefail
source "$(dirname "$0")/sanitize.sh"

RUNS=${1:-20}
STRESS_CPUS=${STRESS_CPUS:-0,1}
STRESS_PASSES=${STRESS_PASSES:-plain asan tsan}
BUILD_PLAIN=${BUILD_DIR:-$ROOT/build}
LOGS=$ROOT/build-stress

# The suites that deal with timing (timeouts, threads, processes, servers
# stopped and started), by the start of their test names; a new suite joins
# by its name here. The TSan pass runs what tools/sanitize.sh runs: its build has the threaded tests only.
TIMING_SUITES=(
  WebSocketServer WebhookServer Hostile SlowClients Fault WorkerTest PayloadServerTest EndToEnd ChatrelayProcess
  RunLoop ServerTest Synchronize ThreadFreeOnTerminate AcmeRequest AcmeHttpClient AcmePebble AcmeFlowPebble
  AcmeFlowUnreachable CloudlogDifferential EnrolmentFlow ChallengeServer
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

# Runs one pass once; "<test><TAB><failed|tracer>" for each test that failed.
run_pass() { # pass run
  local pass=$1 run=$2 dir selection=() launch=()
  case $pass in
    plain) dir=$BUILD_PLAIN; selection=(-R "$TIMING_TESTS") ;;
    asan) dir=$BUILD_ASAN; selection=(-L "$(labels_of "${ASAN_TARGETS[@]}")" -R "$TIMING_TESTS"); asan_env ;;
    tsan) dir=$BUILD_TSAN; selection=(-L "$(labels_of "${TSAN_TARGETS[@]}")" -R "$TSAN_TESTS"); tsan_env
      launch=("${TSAN_LAUNCH[@]}") ;;
  esac
  local cores
  cores=$(taskset -c "$STRESS_CPUS" nproc)
  # ctest leaves the list of an earlier run's failures when none fails.
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  taskset -c "$STRESS_CPUS" "${launch[@]}" ctest --test-dir "$dir" -j "$cores" --timeout 600 "${selection[@]}" \
    >"$LOGS/$run/$pass.ctest.log" 2>&1 || true
  local name output
  while IFS= read -r name; do
    output=$(test_output "$dir" "$name")
    printf '%s\n' "$output" >"$LOGS/$run/$pass/${name//\//_}.log"
    if only_tracer_crash "$output"; then
      printf '%s\t%s\n' "$name" tracer
    else
      printf '%s\t%s\n' "$name" failed
    fi
  done < <(failed_tests "$dir")
  echo "ci_stress: run $run pass $pass: $(grep -cE '^[0-9]+/[0-9]+ Test: ' "$dir/Testing/Temporary/LastTest.log") tests" >&2
}

HOGS=()
stop_hogs() {
  local pid
  for pid in "${HOGS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${HOGS[@]}"; do wait "$pid" 2>/dev/null || true; done
  HOGS=()
}

summary() {
  stop_hogs
  [ -f "$LOGS/results" ] || return 0
  local done_runs
  done_runs=$(cat "$LOGS/runs_done" 2>/dev/null || echo 0)
  echo
  echo "ci_stress: $done_runs of $RUNS runs done on cores $STRESS_CPUS with a CPU hog (passes: $STRESS_PASSES)"
  if [ -s "$LOGS/results" ]; then
    echo "ci_stress: failures per test (pass, test, runs failed, runs; 'tracer' = LeakSanitizer's tracer crash alone, rerun by tools/sanitize.sh):"
    awk -F'\t' -v runs="$done_runs" '{ key = $2 "\t" $3 "\t" $4; n[key]++; at[key] = at[key] " " $1 }
      END { for (k in n) { split(k, f, "\t"); printf "  %-5s %-70s %-7s %d of %d (runs%s)\n", f[1], f[2], f[3], n[k], runs, at[k] } }' \
      "$LOGS/results" | sort
  fi
  echo "ci_stress: $(awk -F'\t' '$4 == "failed"' "$LOGS/results" | wc -l) failures in $done_runs runs"
}

main() {
  rm -rf "$LOGS"
  mkdir -p "$LOGS"
  local pass run
  for pass in $STRESS_PASSES; do build_pass "$pass"; done

  : >"$LOGS/results"
  echo 0 >"$LOGS/runs_done"
  trap summary EXIT
  trap 'exit 130' INT TERM
  # One busy loop beside the tests: a machine as loaded as a shared CI runner.
  taskset -c "$STRESS_CPUS" bash -c 'while :; do :; done' &
  HOGS+=($!)
  local started=$SECONDS
  for ((run = 1; run <= RUNS; ++run)); do
    for pass in $STRESS_PASSES; do
      mkdir -p "$LOGS/$run/$pass"
      run_pass "$pass" "$run" | sed "s/^/$run\t$pass\t/" >>"$LOGS/results"
    done
    echo "$run" >"$LOGS/runs_done"
    echo "ci_stress: run $run of $RUNS over after $(((SECONDS - started) / 60)) min;" \
      "$(awk -F'\t' '$4 == "failed"' "$LOGS/results" | wc -l) failures so far" >&2
  done
  ! awk -F'\t' '$4 == "failed" { found = 1 } END { exit !found }' "$LOGS/results"
}

main
