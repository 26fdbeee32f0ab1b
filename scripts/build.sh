#!/usr/bin/env bash
# Builds the front end and the program (and its tests) into build/.
# Usage: scripts/build.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/toolchains.sh"
dir=${1:-$root/build}
shift || true
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S "$root" -B "$dir" -G Ninja -DVELNOR_WERROR=$werror "$@" >/dev/null
cmake --build "$dir"
