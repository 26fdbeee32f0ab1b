#!/usr/bin/env bash
# Runs one window-test file N times in a row in one test environment (its own
# display, secret store and FerretDB server), stopping at the first failure,
# whose output it keeps; for chasing a failure that comes once in many runs.
# Several copies side by side load the machine as a busy CI worker does.
# Usage: dbus-run-session -- bash scripts/test-env.sh bash scripts/repeat-e2e.sh FILE N [NAME-PATTERN]
#   FILE as under e2e/ (tests/relations.test.mjs); prints "passed K of N".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
file=$1 runs=$2 pattern=${3:-}
out=$(mktemp /tmp/velnor-repeat.XXXXXX)
cd "$root/e2e" || exit 1
args=(--test --test-concurrency=1)
[ -n "$pattern" ] && args+=(--test-name-pattern="$pattern")
for i in $(seq 1 "$runs"); do
  if ! node "${args[@]}" "$file" >"$out" 2>&1; then
    echo "failed on run $i of $runs; its output: $out"
    exit 1
  fi
done
rm -f "$out"
echo "passed $runs of $runs"
