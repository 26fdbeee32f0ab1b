#!/usr/bin/env bash
# Makes e2e/file-seconds.txt anew from the output of a run of the end-to-end
# workers (scripts/e2e-workers.sh, or the whole of scripts/test.sh), read on
# standard input: each file's seconds, longest first. The workers deal files
# out by these seconds.
# Usage: bash scripts/test.sh 2>&1 | tee run.log; bash scripts/e2e-file-seconds.sh <run.log
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
table=$(sed -n 's/^=== end-to-end file: \(tests\/[^ ]*\) \([0-9]*\) s$/\2 \1/p' | sort -k1,1nr -k2)
if [ -z "$table" ]; then
  echo "no '=== end-to-end file:' lines in the input" >&2
  exit 1
fi
{
  echo "# Seconds each end-to-end test file took in one run (scripts/e2e-file-seconds.sh);"
  echo "# scripts/e2e-workers.sh deals the files out to its workers by them."
  echo "$table"
} >"$root/e2e/file-seconds.txt"
echo "wrote $(echo "$table" | wc -l) files to e2e/file-seconds.txt"
