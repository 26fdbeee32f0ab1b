#!/usr/bin/env bash
# The linters; fails when any of them finds something:
#   - ESLint over the front end (typescript-eslint, eslint-plugin-solid); a
#     warning fails it as an error does;
#   - the import check over frontend/src (dependency-cruiser): no cycle, and
#     the kit, the source editor and the values import no feature;
#   - Prettier over the front end, the window tests and the benchmarks
#     (frontend/.prettierrc.json);
#   - clang-format over the C++ lines changed since the merge base with main
#     (on main itself: since the previous commit). VELNOR_LINT_BASE=<commit>
#     compares against another commit.
# Run it from anywhere; it needs the front end's npm packages (scripts/setup.sh).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
failed=()
check() {
  local name=$1
  shift
  if "$@"; then
    echo "--- $name: ok"
  else
    echo "--- $name: FAILED"
    failed+=("$name")
  fi
}

cd "$root/frontend" || exit 1
# The caches keep a run over unchanged files at about a second each.
check "ESLint" npx eslint --cache --cache-location node_modules/.cache/eslint/ --max-warnings 0 .
check "imports" npx depcruise src --config .dependency-cruiser.cjs --output-type err
check "Prettier" npx prettier --check --log-level warn --cache --cache-location node_modules/.cache/prettier/.prettier-cache .
# Outside frontend/ no configuration would be found, so it is named.
check "Prettier (window tests, benchmarks)" npx prettier --config .prettierrc.json --check --log-level warn --cache \
  --cache-location node_modules/.cache/prettier/.prettier-cache-outside ../e2e/tests ../e2e/lib ../e2e/tools ../bench

cd "$root" || exit 1
base=${VELNOR_LINT_BASE:-}
if [ -z "$base" ]; then
  base=$(git merge-base HEAD main 2>/dev/null || true)
  if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
    base=$(git rev-parse --verify -q 'HEAD~' || true)
  fi
fi
clang_format_changes() {
  local tool
  tool=$(command -v git-clang-format || command -v git-clang-format-14) || {
    echo "git-clang-format is missing (Debian package clang-format; run scripts/setup.sh)" >&2
    return 1
  }
  # Prints the changes clang-format would make to the changed lines. Its exit
  # status says nothing in version 14, so a printed change is the failure.
  local out
  out=$("$tool" --diff --extensions c,cc,cpp,cxx,h,hh,hpp,ipp "$base" 2>&1) || { echo "$out"; return 1; }
  echo "$out"
  ! grep -q '^diff --git' <<<"$out"
}
if [ -n "$base" ]; then
  echo "clang-format: lines changed since $(git rev-parse --short "$base")"
  check "clang-format" clang_format_changes
else
  echo "clang-format: no earlier commit to compare with"
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "lint failed: ${failed[*]}"
  exit 1
fi
