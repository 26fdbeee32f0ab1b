#!/usr/bin/env bash
# Every test suite, inside the environment of scripts/test-env.sh, in lanes
# that run side by side: the linters; the back-end suite; each sanitizer's build and
# suite; the front end's type check and unit tests; the end-to-end tests in
# workers of their own; the fuzz targets; the benchmarks' smoke runs. A lane
# runs its steps one after the other, and its output is printed in one piece
# when it ends. Every step prints its own seconds, every lane and the whole
# run their wall time.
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

lane_names=()
lane_pids=()
lane() {
  local name=$1
  shift
  (
    start=$SECONDS
    "$@"
    echo "$((SECONDS - start))" >"$state/$name.seconds"
  ) >"$state/$name.log" 2>&1 &
  lane_pids+=($!)
  lane_names+=("$name")
}

# Test processes wait on real time (batch limits, stalled proxies), so a lane
# of them is given more processes than cores; the compiles share the cores.
test_jobs=$((cpus < 4 ? 4 : cpus))
build_jobs=$(((cpus + 1) / 2))

# The linters: the co_await check (GCC 12 destroys a lambda twice when it is
# a temporary of a co_await expression), then ESLint, the import-cycle check
# and clang-format (scripts/lint.sh).
lint() {
  step "co_await lint" python3 "$root/scripts/lint/coawait_lambdas.py" --self-test "$root/backend"
  step "lint" bash "$root/scripts/lint.sh"
}

back_end() {
  step "back end (unit and integration)" bash -c \
    "ctest --test-dir '$root/build' --output-on-failure -j$test_jobs >'$state/ctest.log' 2>&1;
     status=\$?; cat '$state/ctest.log'; exit \$status"
}

# A sanitizer build starts as soon as the lanes do and compiles while the
# plain suites run; its suite runs one process per test case, side by side.
sanitizer() {
  local kind=$1
  local dir="$root/build-$kind"
  step "build for $kind sanitizer" bash -c "
    cmake -S '$root' -B '$dir' -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELNOR_SANITIZE=$kind \
      -DVELNOR_BUILD_FRONTEND=OFF >/dev/null &&
    cmake --build '$dir' --target velnor_tests -j$build_jobs" || return 1
  # The real program's start-up is not run under the sanitizers.
  step "back end under $kind sanitizer" env \
    TSAN_OPTIONS='halt_on_error=1 second_deadlock_stack=1' ASAN_OPTIONS='detect_leaks=1' \
    LSAN_OPTIONS="suppressions=$root/scripts/lsan_suppressions.txt print_suppressions=0" \
    ctest --test-dir "$dir" --output-on-failure -j"$test_jobs" -E 'Startup'
}

front_end() {
  step "front end type check" bash -c "cd '$root/frontend' && npx tsc --noEmit"
  step "front end unit tests" bash -c "cd '$root/frontend' && npx vitest run"
}

end_to_end() {
  step "end-to-end" bash "$root/scripts/e2e-workers.sh"
}

# The fuzz targets (libFuzzer with AddressSanitizer and UBSan), each bounded
# by its own script, built and run side by side.
fuzz() {
  local pids=() names=() fuzz name
  for fuzz in "$root"/scripts/fuzz_*.sh; do
    [ -e "$fuzz" ] || continue
    name=$(basename "$fuzz" .sh)
    step "$name" bash "$fuzz" >"$state/$name.out" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  local i
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}"
    cat "$state/${names[$i]}.out"
  done
}

benchmarks() {
  step "benchmarks build" cmake --build "$root/build" --target benchmarks -j"$build_jobs" || return 1
  step "benchmarks (smoke runs)" bash "$root/scripts/bench-smoke.sh" "$root/build"
}

lane "lint" lint
lane "back end" back_end
if [ "${VELNOR_SKIP_SANITIZERS:-}" != "1" ]; then
  lane "address sanitizer" sanitizer address
  lane "thread sanitizer" sanitizer thread
fi
lane "front end" front_end
lane "end-to-end" end_to_end
lane "fuzz" fuzz
lane "benchmarks" benchmarks

running=("${lane_pids[@]}")
while [ ${#running[@]} -gt 0 ]; do
  ended=""
  wait -n -p ended "${running[@]}"
  still=()
  for pid in "${running[@]}"; do
    [ "$pid" = "$ended" ] || still+=("$pid")
  done
  running=("${still[@]}")
  for i in "${!lane_pids[@]}"; do
    [ "${lane_pids[$i]}" = "$ended" ] || continue
    echo "##### lane: ${lane_names[$i]}"
    cat "$state/${lane_names[$i]}.log"
  done
done

# In CI a test whose service is missing fails; what still skips is opt-in
# (it needs something that only its variable names) and did not run.
not_run=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$state/ctest.log" 2>/dev/null)
if [ -n "$not_run" ]; then
  echo "not run (opt-in):"
  printf '  %s\n' $not_run
fi

echo "wall time of each lane:"
for name in "${lane_names[@]}"; do
  printf '  %-20s %s s\n' "$name" "$(cat "$state/$name.seconds" 2>/dev/null || echo '?')"
done
echo "wall time of the tests: $((SECONDS - run_start)) s"

if [ -s "$state/failed" ]; then
  # What the shared server reported (errors only) tells a load failure of a
  # test from a fault of the program.
  if [ -s "${VELNOR_TEST_FERRETDB_LOG:-}" ]; then
    echo "FerretDB's log (last 40 lines):"
    tail -n 40 "$VELNOR_TEST_FERRETDB_LOG"
  fi
  echo "failed: $(paste -sd, "$state/failed" | sed 's/,/, /g')"
  exit 1
fi
echo "all test suites passed"
