#!/usr/bin/env bash
# Runs a command in a private test environment: its own HOME and XDG
# directories, an unlocked secret store on the current (private) D-Bus session,
# a virtual display, and a FerretDB server on a free loopback port. Everything
# started here is stopped when the command ends.
# Usage: dbus-run-session -- scripts/test-env.sh COMMAND [ARGS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
gopath=$(go env GOPATH)
npm_cache=$(npm config get cache 2>/dev/null || echo "$HOME/.npm")
work=$(mktemp -d /tmp/velnor-test.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Keep npm's and Go's download caches where they usually are.
export npm_config_cache=$npm_cache GOPATH=$gopath

# Secret store: gnome-keyring on this session bus, unlocked with a throwaway password.
eval "$(echo -n velnor-test | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
pids+=("$(pgrep -n gnome-keyring-d || true)")

# Virtual display.
for n in $(seq 90 140); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  break
done

# FerretDB on a free loopback port, data in SQLite files of this run.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/ferretdb"
"$gopath/bin/ferretdb" --handler=sqlite --sqlite-url="file:$work/ferretdb/" \
  --listen-addr="127.0.0.1:$port" --debug-addr=127.0.0.1:0 --telemetry=disable --log-level=error \
  --state-dir="$work/ferretdb" >"$work/ferretdb.log" 2>&1 &
pids+=($!)
ready=0
for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/$port) 2>/dev/null && ready=1 && break; sleep 0.1; done
if [ $ready -ne 1 ]; then
  echo "FerretDB did not start:" >&2
  cat "$work/ferretdb.log" >&2
  exit 1
fi
export VELNOR_TEST_MONGODB_URI="mongodb://127.0.0.1:$port/"
export VELNOR_TEST_FERRETDB_LOG="$work/ferretdb.log"

# A container without user namespaces cannot run WebKit's sandbox.
if ! unshare --user --map-root-user true 2>/dev/null; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi

"$@"
