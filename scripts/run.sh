#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program. Without a display it
# runs in a virtual one, which (as the tests' own) does not reset when its last
# client leaves, refusing whoever connects meanwhile.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$root/build/velnor" "$@"
else
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" "$root/build/velnor" "$@"
fi
