#!/usr/bin/env bash
# Runs one window-test file N times in a row in one test environment (its own
# display, secret store and FerretDB server), stopping at the first failure,
# whose output it keeps; for chasing a failure that comes once in many runs.
# With REPEAT_KEEP_GOING=1 it runs all N, keeps the output of every failed
# run and counts them. A failed wait prints the page's log of bridge calls,
# answers and input (e2e/lib/app.mjs). Several copies side by side load the
# machine as a busy CI worker does.
# Usage: dbus-run-session -- bash scripts/test-env.sh bash scripts/repeat-e2e.sh FILE N [NAME-PATTERN]
#   FILE as under e2e/ (tests/relations.test.mjs); prints "passed K of N".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
file=$1 runs=$2 pattern=${3:-}
keep_going=${REPEAT_KEEP_GOING:-}
out=$(mktemp /tmp/velnor-repeat.XXXXXX)
cd "$root/e2e" || exit 1
args=(--test --test-concurrency=1)
[ -n "$pattern" ] && args+=(--test-name-pattern="$pattern")
passed=0
failed=()
for i in $(seq 1 "$runs"); do
  if node "${args[@]}" "$file" >"$out" 2>&1; then
    passed=$((passed + 1))
    [ -n "$keep_going" ] && echo "run $i of $runs passed ($(date -u +%T))"
    continue
  fi
  if [ -z "$keep_going" ]; then
    echo "failed on run $i of $runs; its output: $out"
    exit 1
  fi
  kept="$out.run$i"
  cp "$out" "$kept"
  failed+=("$kept")
  echo "run $i of $runs failed; its output: $kept"
done
rm -f "$out"
echo "passed $passed of $runs"
[ "${#failed[@]}" -eq 0 ]
