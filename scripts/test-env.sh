#!/usr/bin/env bash
# Runs a command in a private test environment: its own HOME and XDG
# directories, an unlocked secret store on the current (private) D-Bus session,
# a virtual display, and a FerretDB server on a free loopback port. Everything
# started here is stopped when the command ends.
# Usage: dbus-run-session -- scripts/test-env.sh COMMAND [ARGS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/toolchains.sh"
gopath=$(go env GOPATH)
npm_cache=$(npm config get cache 2>/dev/null || echo "$HOME/.npm")
ccache_dir=$(ccache -k cache_dir 2>/dev/null || true)
ccache_config=${CCACHE_CONFIGPATH:-${XDG_CONFIG_HOME:-$HOME/.config}/ccache/ccache.conf}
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
# Keep npm's and Go's download caches where they usually are, and ccache's
# cache and settings: the sanitizer, fuzz and benchmark builds made in here
# would otherwise compile into an empty cache that goes with this folder.
export npm_config_cache=$npm_cache GOPATH=$gopath
if [ -n "$ccache_dir" ]; then export CCACHE_DIR=$ccache_dir; fi
if [ -f "$ccache_config" ]; then export CCACHE_CONFIGPATH=$ccache_config; fi
# The MongoDB C driver, as it loads, makes a shared memory file for its
# statistics named by the process id. The tests kill programs by the hundred,
# and a file left by a killed one whose id comes round again makes the next
# process warn on standard error, where the tests read what a program says.
export MONGOC_DISABLE_SHM=1

# True when process $1 itself listens on loopback TCP port $2 (not merely
# someone: another program may have taken the port first).
listens() {
  python3 - "$1" "$2" <<'PY'
import os, sys
pid, port = sys.argv[1], int(sys.argv[2])
inodes = set()
try:
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
except OSError:
    sys.exit(1)
with open("/proc/net/tcp") as table:
    for line in list(table)[1:]:
        f = line.split()
        if f[3] == "0A" and int(f[1].split(":")[1], 16) == port and f[9] in inodes:
            sys.exit(0)
sys.exit(1)
PY
}

# Secret store: gnome-keyring on this session bus, unlocked with a throwaway
# password, in the foreground so that its pid is ours to stop. The tests start
# only once it owns the secret service name: an earlier request would start
# another, locked daemon by D-Bus activation.
printf velnor-test | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$work/keyring.log" 2>&1 &
keyring=$!
pids+=("$keyring")
owner=""
for _ in $(seq 200); do
  kill -0 "$keyring" 2>/dev/null || break
  owner=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '{print $2}') || true
  [ -n "$owner" ] && break
  sleep 0.05
done
if [ "$owner" != "$keyring" ]; then
  echo "gnome-keyring-daemon did not start (secret service owner: ${owner:-none}):" >&2
  cat "$work/keyring.log" >&2
  exit 1
fi
# The secrets of the tests go to the keyring's in-memory collection: with
# dozens of test processes writing at once, the on-disk login keyring is
# reloaded under them, and a store could end in a prompt to create or unlock
# a keyring that nobody answers (seen as a case that hung in secret_password_store
# with gcr-prompter up). Every client still writes to the default collection.
if ! dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.SetAlias string:default \
  objpath:/org/freedesktop/secrets/collection/session >/dev/null; then
  echo "could not make the keyring's session collection the default" >&2
  exit 1
fi

# Virtual display: Xvfb picks a free display number itself and writes it once
# it accepts connections. It never resets: by default an X server resets once
# its last client has left and refuses whoever connects meanwhile, so a
# program started just after a test's look at the display had ended could not
# open the display and ended at once.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
pids+=("$xvfb")
for _ in $(seq 300); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
display=$(tr -d '\n' <"$work/display")
if [ -z "$display" ] || ! kill -0 "$xvfb" 2>/dev/null || ! xdpyinfo -display ":$display" >/dev/null 2>&1; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"

# FerretDB on a free loopback port, data in SQLite files of this run. The port
# was free when probed; another program may bind it before FerretDB does, and
# then FerretDB exits and the next port is tried.
mkdir -p "$work/ferretdb"
ready=0
for attempt in 1 2 3 4 5; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$gopath/bin/ferretdb" --handler=sqlite --sqlite-url="file:$work/ferretdb/" \
    --listen-addr="127.0.0.1:$port" --debug-addr=127.0.0.1:0 --telemetry=disable --log-level=error \
    --state-dir="$work/ferretdb" >"$work/ferretdb.log" 2>&1 &
  ferretdb=$!
  for _ in $(seq 600); do
    listens "$ferretdb" "$port" && ready=1 && break
    kill -0 "$ferretdb" 2>/dev/null || break
    sleep 0.05
  done
  if [ $ready -eq 1 ]; then
    pids+=("$ferretdb")
    break
  fi
  kill "$ferretdb" 2>/dev/null || true
  wait "$ferretdb" 2>/dev/null || true
  echo "FerretDB did not start on port $port (attempt $attempt):" >&2
  cat "$work/ferretdb.log" >&2
done
if [ $ready -ne 1 ]; then
  echo "FerretDB did not start" >&2
  exit 1
fi
export VELNOR_TEST_MONGODB_URI="mongodb://127.0.0.1:$port/"
export VELNOR_TEST_FERRETDB_LOG="$work/ferretdb.log"
# The Database Tools that scripts/setup.sh built.
export VELNOR_TEST_DATABASE_TOOLS="$VELNOR_TOOLCHAINS/database-tools"

# Services that the session bus starts on demand (the accessibility bus) live
# in this environment too, not in the invoking user's home, where every test
# session on the machine would share one socket. The tests do not exercise
# accessibility: GTK's accessibility bridge stays off, which also keeps libdbus
# (not built with ThreadSanitizer) out of the test processes.
export NO_AT_BRIDGE=1
dbus-update-activation-environment HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME \
  XDG_RUNTIME_DIR DISPLAY NO_AT_BRIDGE

# The test display has no GPU: WebKit's GPU painting would go through Mesa's
# software GL, whose rasterizer crashed WebKit's painting thread (and with it
# the page) about once in twenty runs. Skia paints on the CPU instead.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1

# A container without user namespaces cannot run WebKit's sandbox.
if ! unshare --user --map-root-user true 2>/dev/null; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi

"$@"
