#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: back-end unit and
# integration tests (also under AddressSanitizer and ThreadSanitizer), the
# front end's type check and unit tests, the end-to-end tests of the real
# program in a virtual display, the fuzz targets and a run of each benchmark.
# Services run in a private environment; the suites run side by side in
# lanes (scripts/run-tests.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
start=$SECONDS
bash "$root/scripts/setup.sh"
echo "=== setup: $((SECONDS - start)) s"
build_start=$SECONDS
bash "$root/scripts/build.sh" "$root/build"
echo "=== build: $((SECONDS - build_start)) s"
status=0
dbus-run-session -- bash "$root/scripts/test-env.sh" bash "$root/scripts/run-tests.sh" || status=$?
echo "=== wall time of the whole run: $((SECONDS - start)) s"
exit $status
