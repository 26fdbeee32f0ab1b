#!/usr/bin/env bash
# Every test suite, inside the environment of scripts/test-env.sh.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
failed=()
step() {
  local name=$1
  shift
  local start=$SECONDS
  echo "=== $name"
  if "$@"; then
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
  fi
}

# GCC 12 destroys a lambda twice when it is a temporary of a co_await expression.
step "co_await lint" python3 "$root/scripts/lint/coawait_lambdas.py" --self-test "$root/backend"
# The linters: ESLint, the import-cycle check, Prettier, clang-format (scripts/lint.sh).
step "lint" bash "$root/scripts/lint.sh"
ctest_log=$(mktemp)
step "back end (unit and integration)" bash -c \
  "ctest --test-dir '$root/build' --output-on-failure -j4 | tee '$ctest_log'; exit \${PIPESTATUS[0]}"
step "front end type check" bash -c "cd '$root/frontend' && npx tsc --noEmit"
step "front end unit tests" bash -c "cd '$root/frontend' && npx vitest run"
step "end-to-end" bash -c "cd '$root/e2e' && npm test"
if [ "${VELNOR_SKIP_SANITIZERS:-}" != "1" ]; then
  for kind in address thread; do
    # The real program's start-up is not run under the sanitizers.
    filter='-*Startup*'
    dir="$root/build-$kind"
    step "back end under $kind sanitizer" bash -c "
      cmake -S '$root' -B '$dir' -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELNOR_SANITIZE=$kind \
        -DVELNOR_BUILD_FRONTEND=OFF >/dev/null &&
      cmake --build '$dir' --target velnor_tests &&
      TSAN_OPTIONS='halt_on_error=1 second_deadlock_stack=1' ASAN_OPTIONS='detect_leaks=1' \
        LSAN_OPTIONS='suppressions=$root/scripts/lsan_suppressions.txt print_suppressions=0' \
        '$dir/velnor_tests' --gtest_filter='$filter'"
  done
fi

# Fuzz targets (libFuzzer with AddressSanitizer and UBSan), each bounded by its own script.
for fuzz in "$root"/scripts/fuzz_*.sh; do
  [ -e "$fuzz" ] || continue
  name=$(basename "$fuzz" .sh)
  step "$name" bash "$fuzz"
done

# In CI a test whose service is missing fails; what still skips is opt-in
# (it needs something that only its variable names) and did not run.
not_run=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$ctest_log")
rm -f "$ctest_log"
if [ -n "$not_run" ]; then
  echo "not run (opt-in):"
  printf '  %s\n' $not_run
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all test suites passed"
