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

step "back end (unit and integration)" ctest --test-dir "$root/build" --output-on-failure -j4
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
      TSAN_OPTIONS='halt_on_error=1 second_deadlock_stack=1' ASAN_OPTIONS='detect_leaks=0' \
        '$dir/velnor_tests' --gtest_filter='$filter'"
  done
fi

# Fuzz targets (libFuzzer with AddressSanitizer and UBSan), each bounded by its own script.
for fuzz in "$root"/scripts/fuzz_*.sh; do
  [ -e "$fuzz" ] || continue
  name=$(basename "$fuzz" .sh)
  step "$name" bash "$fuzz"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all test suites passed"
