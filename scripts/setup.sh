#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine: Debian
# packages, the front end's and the end-to-end tests' npm packages (from their
# lock files), the FerretDB test server and the MongoDB Shell. Idempotent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=$(grep -v '^#' "$root/scripts/packages.txt" | tr '\n' ' ')
missing=()
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Toolchains that the machine may already have outside Debian's packages.
for tool in go node npm; do
  if command -v "$tool" >/dev/null 2>&1; then
    case "$tool" in go) drop=golang-go ;; node) drop=nodejs ;; npm) drop=npm ;; esac
    missing=("${missing[@]/$drop}")
  fi
done
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages from the committed lock files (downloads cached in ~/.npm).
for dir in frontend e2e scripts/tools; do
  if [ -f "$root/$dir/package-lock.json" ]; then
    stamp="$root/$dir/node_modules/.velnor-lock"
    if [ ! -f "$stamp" ] || ! cmp -s "$root/$dir/package-lock.json" "$stamp"; then
      (cd "$root/$dir" && npm ci --no-audit --no-fund --prefer-offline)
      cp "$root/$dir/package-lock.json" "$stamp"
    fi
  fi
done

# FerretDB, the MongoDB-compatible test server (Go module cache in ~/go/pkg/mod).
# The module as published lacks its generated version file, without which the
# server refuses to start: build it from a copy of the module with that file.
gobin=$(go env GOPATH)/bin
if ! "$gobin/ferretdb" --version 2>/dev/null | grep -q 'v1.24.2'; then
  src=$(cd /tmp && go mod download -json github.com/FerretDB/FerretDB@v1.24.2 |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["Dir"])')
  work=$(mktemp -d)
  cp -r "$src" "$work/ferretdb"
  chmod -R u+w "$work/ferretdb"
  echo v1.24.2 > "$work/ferretdb/build/version/version.txt"
  (cd "$work/ferretdb" && go build -o "$gobin/ferretdb" ./cmd/ferretdb)
  rm -rf "$work"
fi
