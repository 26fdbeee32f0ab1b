#!/usr/bin/env bash
# Runs the end-to-end test files in workers side by side, each in an
# environment of its own (scripts/test-env.sh: its own display, secret store,
# home and FerretDB server, so that no worker sees another's databases or
# windows); each file's program takes its own free WebDriver port. Files are
# dealt out longest first to the worker with the least so far, by the seconds
# e2e/file-seconds.txt holds for each (a file it does not list counts by its
# size, at the table's seconds per byte). Each file's seconds are printed at
# its end ("=== end-to-end file: …"); scripts/e2e-file-seconds.sh makes the
# table anew from a run's output.
# Usage: scripts/e2e-workers.sh [workers]   (default: 3 on eight or more cores,
# 2 on four to seven, else 1)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/toolchains.sh"
cpus=$(nproc)
workers=${1:-$((cpus >= 8 ? 3 : cpus >= 4 ? 2 : 1))}
# A test file that has not ended after ten minutes (the longest takes under
# two) is stopped and fails, so that no hang outlives its worker's run.
file_limit=600000
# A worker that has not ended after 45 minutes is stopped and fails: a hang
# outside any one test (say a program that outlived its test and holds the
# runner's output open) then shows in the output instead of running into the
# whole CI's limit, which prints nothing of the workers.
worker_limit=2700
out=$(mktemp -d /tmp/velnor-e2e-workers.XXXXXX)
trap 'rm -rf "$out"' EXIT

mapfile -t groups < <(cd "$root/e2e" && python3 - "$workers" tests/*.test.mjs <<'PY'
import os, sys
workers = int(sys.argv[1])
files = sys.argv[2:]
seconds = {}
if os.path.exists('file-seconds.txt'):
    for line in open('file-seconds.txt'):
        fields = line.split()
        if len(fields) == 2 and not line.startswith('#'):
            seconds[fields[1]] = float(fields[0])
listed = [f for f in files if f in seconds]
per_byte = (sum(seconds[f] for f in listed) / sum(os.path.getsize(f) for f in listed)
            if listed else 1.0)
weight = {f: seconds.get(f, os.path.getsize(f) * per_byte) for f in files}
loads = [[0, []] for _ in range(workers)]
for f in sorted(files, key=lambda f: (-weight[f], f)):
    least = min(loads, key=lambda l: l[0])
    least[0] += weight[f]
    least[1].append(f)
for _, group in loads:
    print(" ".join(sorted(group)))
PY
)

# The component harness (e2e/lib/harness.mjs) is built on demand into one
# folder of the tree: build it here, once, before workers could race to write it.
(cd "$root/e2e" && node -e "import('./lib/harness.mjs').then((m) => m.harnessBundle())") || exit 1

pids=()
for i in "${!groups[@]}"; do
  [ -n "${groups[$i]}" ] || continue
  (
    start=$SECONDS
    # One file after the other, each timed; the worker fails if any file did.
    # shellcheck disable=SC2086
    timeout --kill-after=30 "$worker_limit" dbus-run-session -- bash "$root/scripts/test-env.sh" bash -c \
      "cd '$root/e2e' && status=0 &&
       for file in ${groups[$i]}; do
         start=\$SECONDS
         node --test --test-concurrency=1 --test-timeout=$file_limit \$file || status=1
         echo \"=== end-to-end file: \$file \$((SECONDS - start)) s\"
       done; exit \$status"
    status=$?
    [ "$status" -eq 124 ] && echo "=== end-to-end worker $((i + 1)): stopped after $worker_limit s"
    echo "=== end-to-end worker $((i + 1)): exit $status ($((SECONDS - start)) s)"
    exit $status
  ) >"$out/worker-$i.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=1
  echo "##### end-to-end worker $((i + 1)): ${groups[$i]}"
  cat "$out/worker-$i.log"
done
exit $failed
