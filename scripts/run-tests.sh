#!/usr/bin/env bash
# Every test suite, inside the environment of scripts/test-env.sh, side by
# side: the linters; the back-end suite; each sanitizer's build and suite; the
# front end's type check and unit tests and the shell runner's unit tests;
# the end-to-end tests in workers of their own; the fuzz targets; the
# benchmarks' smoke runs. How many of the heavy jobs (compiles, sanitizer
# suites, end-to-end tests, fuzzing) run at once follows the number of cores,
# so that a small machine is not loaded into time-outs. A job's output is printed in one piece when it ends. Every
# step prints its own seconds; the run ends with each job's start and wall
# time and the wall time of the whole.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cpus=$(nproc)
state=$(mktemp -d /tmp/velnor-lanes.XXXXXX)
trap 'rm -rf "$state"' EXIT
run_start=$SECONDS

step() {
  local name=$1
  shift
  local start=$SECONDS
  echo "=== $name"
  if "$@"; then
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
    echo "$name" >>"$state/failed"
    return 1
  fi
}

# A job runs its steps one after the other in the background; its output is
# kept until it ends.
declare -A job_pid job_start
job_order=()
launch() {
  local name=$1
  shift
  (
    start=$SECONDS
    "$@"
    status=$?
    echo "$((SECONDS - start))" >"$state/$name.seconds"
    exit $status
  ) >"$state/$name.log" 2>&1 &
  job_pid[$name]=$!
  job_start[$name]=$((SECONDS - run_start))
  job_order+=("$name")
}

# The suites wait on real time (batch limits, stalled proxies, a program's
# start) far more than they compute: the plain suite takes 111 s of CPU in
# 145 s on four cores with four processes, the ThreadSanitizer suite 335 s of
# CPU in 156 s with eight. So each gets more processes than cores, at least
# eight, and the heavy jobs take a slot each: three on up to seven cores,
# four above, so that on a small machine a suite or the end-to-end tests wait
# while a build compiles. The sanitizer builds compile one after the other,
# the AddressSanitizer one first (its build and suite are the longest chain),
# each on every core at low priority: two side by side with half the cores
# each left half the machine idle once the other jobs were done, while the
# longer build still had most of its work ahead. The end-to-end tests run in
# two workers (one program at a time each), three from eight cores on.
test_jobs=$((cpus < 8 ? 8 : cpus))
if [ "$cpus" -le 7 ]; then
  slots=3
else
  slots=4
fi
build_jobs=$((cpus < 2 ? 1 : cpus / 2))
sanitizer_jobs=$test_jobs
e2e_workers=$((cpus < 8 ? 2 : 3))

# Work that waits on no clock (compiles, linters, the type check, fuzzing)
# runs at a lower priority: the cores it takes are the ones the suites leave
# idle, so it does not push a suite's real waits (a server's 5-second
# maxTimeMS, a batch limit) past their time.
idle() { nice -n 10 "$@"; }

# The linters: the co_await check (GCC 12 destroys a lambda twice when it is
# a temporary of a co_await expression), then ESLint, the import-cycle check
# and clang-format (scripts/lint.sh).
lint() {
  step "co_await lint" idle python3 "$root/scripts/lint/coawait_lambdas.py" --self-test "$root/backend"
  step "lint" idle bash "$root/scripts/lint.sh"
}

back_end() {
  step "back end (unit and integration)" bash -c \
    "ctest --test-dir '$root/build' --output-on-failure -j$test_jobs >'$state/ctest.log' 2>&1;
     status=\$?; cat '$state/ctest.log'; exit \$status"
}

# A sanitizer build compiles while the plain suites run; its suite, a job of
# its own once the build is done, runs one process per test case, side by side.
sanitizer_build() {
  local kind=$1
  local dir="$root/build-$kind"
  step "build for $kind sanitizer" idle bash -c "
    cmake -S '$root' -B '$dir' -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELNOR_SANITIZE=$kind \
      -DVELNOR_BUILD_FRONTEND=OFF >/dev/null &&
    cmake --build '$dir' --target velnor_tests -j$cpus"
}
sanitizer_suite() {
  local kind=$1
  # The real program's start-up is not run under the sanitizers: their
  # builds do not register those cases (CMakeLists.txt).
  step "back end under $kind sanitizer" env \
    TSAN_OPTIONS='halt_on_error=1 second_deadlock_stack=1' ASAN_OPTIONS='detect_leaks=1' \
    LSAN_OPTIONS="suppressions=$root/scripts/lsan_suppressions.txt print_suppressions=0" \
    ctest --test-dir "$root/build-$kind" --output-on-failure -j"$sanitizer_jobs"
}

# The front end's, and the shell runner's against a stand-in for the shell
# (the real shell runs it in the back-end suite).
front_end() {
  step "front end type check" idle bash -c "cd '$root/frontend' && npx tsc --noEmit"
  step "front end unit tests" bash -c "cd '$root/frontend' && npx vitest run"
  step "shell runner unit tests" bash -c "cd '$root/backend/shell-runner' && node --test tests/"
}

end_to_end() {
  step "end-to-end" bash "$root/scripts/e2e-workers.sh" "$e2e_workers"
}

# The fuzz targets (libFuzzer with AddressSanitizer and UBSan), each bounded
# by its own script: side by side when there are cores for them, else one
# after the other, so that each fuzzes for its time on a core of its own.
fuzz() {
  local pids=() names=() fuzz name
  for fuzz in "$root"/scripts/fuzz_*.sh; do
    [ -e "$fuzz" ] || continue
    name=$(basename "$fuzz" .sh)
    if [ "$cpus" -gt 3 ]; then
      step "$name" idle bash "$fuzz" >"$state/$name.out" 2>&1 &
      pids+=($!)
      names+=("$name")
    else
      step "$name" idle bash "$fuzz"
    fi
  done
  local i
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}"
    cat "$state/${names[$i]}.out"
  done
}

benchmarks() {
  step "benchmarks build" idle cmake --build "$root/build" --target benchmarks -j"$build_jobs" || return 1
  step "benchmarks (smoke runs)" bash "$root/scripts/bench-smoke.sh" "$root/build"
}

# The light jobs start at once (on up to three cores one after the other).
# The heavy ones wait for a slot and take the first free one in this order,
# a suite only once its build is done: the sanitizer builds and suites are
# the longest chain, so they go first.
if [ "$cpus" -gt 3 ]; then
  launch "lint" lint
  launch "back end" back_end
  launch "front end" front_end
else
  light() {
    lint
    back_end
    front_end
  }
  launch "lint, back end, front end" light
fi
heavy=()
declare -A needs after
if [ "${VELNOR_SKIP_SANITIZERS:-}" != "1" ]; then
  heavy+=("address sanitizer build" "thread sanitizer build"
    "address sanitizer suite" "thread sanitizer suite")
  needs["address sanitizer suite"]="address sanitizer build"
  needs["thread sanitizer suite"]="thread sanitizer build"
  # Starts once that one has ended, however it ended.
  after["thread sanitizer build"]="address sanitizer build"
fi
heavy+=("end-to-end" "fuzz" "benchmarks")
declare -A command_of=(
  ["address sanitizer build"]="sanitizer_build address"
  ["thread sanitizer build"]="sanitizer_build thread"
  ["address sanitizer suite"]="sanitizer_suite address"
  ["thread sanitizer suite"]="sanitizer_suite thread"
  ["end-to-end"]="end_to_end"
  ["fuzz"]="fuzz"
  ["benchmarks"]="benchmarks"
)
declare -A outcome  # name -> ok | failed
busy=0
# Starts the first waiting heavy jobs that can run while a slot is free; a
# job whose build failed does not run, and fails.
start_heavy() {
  local name i need
  while [ "$busy" -lt "$slots" ]; do
    local picked=""
    for i in "${!heavy[@]}"; do
      name=${heavy[$i]}
      need=${needs[$name]:-}
      if [ -n "$need" ] && [ "${outcome[$need]:-}" = "failed" ]; then
        echo "=== $name: not run ($need failed)"
        echo "$name" >>"$state/failed"
        outcome[$name]=failed
        unset 'heavy[i]'
        continue
      fi
      local first=${after[$name]:-}
      if [ -n "$first" ] && [ -z "${outcome[$first]:-}" ]; then
        continue
      fi
      if [ -z "$need" ] || [ "${outcome[$need]:-}" = "ok" ]; then
        picked=$name
        unset 'heavy[i]'
        break
      fi
    done
    heavy=("${heavy[@]}")
    [ -n "$picked" ] || return 0
    # shellcheck disable=SC2086
    launch "$picked" ${command_of[$picked]}
    busy=$((busy + 1))
  done
}
start_heavy

declare -A is_heavy
for name in "${!command_of[@]}"; do is_heavy[$name]=1; done
running=("${job_order[@]}")
while [ ${#running[@]} -gt 0 ]; do
  ended=""
  wait -n -p ended "${job_pid[@]}"
  status=$?
  for name in "${running[@]}"; do
    [ "${job_pid[$name]}" = "$ended" ] || continue
    echo "##### $name"
    cat "$state/$name.log"
    if [ "$status" -eq 0 ]; then
      outcome[$name]=ok
    else
      outcome[$name]=failed
      # A job that ended badly outside its steps is named on its own.
      grep -qs ': FAILED (' "$state/$name.log" || echo "$name" >>"$state/failed"
    fi
    [ -n "${is_heavy[$name]:-}" ] && busy=$((busy - 1))
    unset "job_pid[$name]"
  done
  start_heavy
  running=()
  for name in "${job_order[@]}"; do
    [ -n "${job_pid[$name]:-}" ] && running+=("$name")
  done
done

# In CI a test whose service is missing fails; what still skips is opt-in
# (it needs something that only its variable names) and did not run.
not_run=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$state/ctest.log" 2>/dev/null)
if [ -n "$not_run" ]; then
  echo "not run (opt-in):"
  printf '  %s\n' $not_run
fi

echo "$cpus cores, $slots heavy slots; each job's start and wall time:"
for name in "${job_order[@]}"; do
  printf '  %-28s at %5s s, %5s s\n' "$name" "${job_start[$name]}" \
    "$(cat "$state/$name.seconds" 2>/dev/null || echo '?')"
done
echo "wall time of the tests: $((SECONDS - run_start)) s"

if [ -s "$state/failed" ]; then
  # What the shared server reported (errors only) tells a load failure of a
  # test from a fault of the program.
  if [ -s "${VELNOR_TEST_FERRETDB_LOG:-}" ]; then
    echo "FerretDB's log (last 40 lines):"
    tail -n 40 "$VELNOR_TEST_FERRETDB_LOG"
  fi
  # The failed cases again, with the end of what each printed, so that the
  # last lines of a long run's log still say what went wrong.
  digest=()
  while read -r name; do
    case $name in
      "back end (unit and integration)") digest+=(--ctest "$root/build") ;;
      "back end under address sanitizer") digest+=(--ctest "$root/build-address") ;;
      "back end under thread sanitizer") digest+=(--ctest "$root/build-thread") ;;
      "end-to-end") digest+=(--tap "$state/end-to-end.log") ;;
    esac
  done <"$state/failed"
  [ ${#digest[@]} -eq 0 ] || python3 "$root/scripts/failures.py" "${digest[@]}"
  echo "failed: $(paste -sd, "$state/failed" | sed 's/,/, /g')"
  exit 1
fi
echo "all test suites passed"
