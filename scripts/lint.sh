#!/usr/bin/env bash
# The linters; fails when any of them finds something:
#   - ESLint over the front end (typescript-eslint, eslint-plugin-solid) and,
#     with the same rules, over the shell runner (backend/shell-runner); a
#     warning fails it as an error does;
#   - the import check over frontend/src (dependency-cruiser): no cycle, and
#     the kit, the source editor and the values import no feature;
#   - Prettier over the front end, the shell runner, the window tests and the
#     benchmarks (frontend/.prettierrc.json);
#   - clang-format over every C++ file of the tree.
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
# The runner's folder holds its own configuration, the front end's rules.
check "ESLint (shell runner)" bash -c 'cd ../backend/shell-runner && ../../frontend/node_modules/.bin/eslint --max-warnings 0 .'
check "imports" npx depcruise src --config .dependency-cruiser.cjs --output-type err
check "Prettier" npx prettier --check --log-level warn --cache --cache-location node_modules/.cache/prettier/.prettier-cache .
# Outside frontend/ no configuration would be found, so it is named.
check "Prettier (shell runner, window tests, benchmarks)" npx prettier --config .prettierrc.json --check --log-level warn --cache \
  --cache-location node_modules/.cache/prettier/.prettier-cache-outside ../backend/shell-runner/runner.js \
  ../backend/shell-runner/eslint.config.mjs ../backend/shell-runner/tests ../e2e/tests ../e2e/lib ../e2e/tools ../bench

cd "$root" || exit 1
# Every C++ file of the tree, not only the changed lines: a file formatted by
# hand once stays formatted. The co_await lint's fixtures are kept as written.
clang_format_tree() {
  local tool
  tool=$(command -v clang-format || command -v clang-format-14) || {
    echo "clang-format is missing (Debian package clang-format; run scripts/setup.sh)" >&2
    return 1
  }
  git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' '*.ipp' ':!scripts/lint/coawait_fixtures/**' |
    xargs -0 -r -n 16 -P "$(nproc)" "$tool" --dry-run -Werror
}
check "clang-format" clang_format_tree

if [ ${#failed[@]} -gt 0 ]; then
  echo "lint failed: ${failed[*]}"
  exit 1
fi
