#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: back-end unit and
# integration tests (also under AddressSanitizer and ThreadSanitizer), the
# front end's type check and unit tests, and the end-to-end tests of the real
# program in a virtual display. Services run in a private environment.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
start=$SECONDS
bash "$root/scripts/build.sh" "$root/build"
echo "=== build: $((SECONDS - start)) s"
exec dbus-run-session -- bash "$root/scripts/test-env.sh" bash "$root/scripts/run-tests.sh"
