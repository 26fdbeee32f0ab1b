#!/usr/bin/env bash
# Runs every benchmark once on its smallest data set, inside the environment
# of scripts/test-env.sh: seconds each, no targets checked, so that a
# benchmark that no longer builds or runs fails CI. The real figures come
# from full runs (see each benchmark's header).
# Usage: scripts/bench-smoke.sh [build-dir]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
failed=()
run() {
  local name=$1
  shift
  local start=$SECONDS
  if "$@" >"$out/$name.log" 2>&1; then
    echo "  $name: ok ($((SECONDS - start)) s)"
  else
    echo "  $name: FAILED ($((SECONDS - start)) s)"
    sed 's/^/    /' "$out/$name.log" | tail -n 40
    failed+=("$name")
  fi
}
out=$(mktemp -d /tmp/velnor-bench-smoke.XXXXXX)
trap 'rm -rf "$out"' EXIT

# Google Benchmark programs: one iteration of each case.
for bench in bson_value_bench document_edit_bench query_parse_bench shell_redact_bench; do
  run "$bench" "$build/$bench" --benchmark_min_time=0
done
run export_writer "$build/export_writer" --scale=1000 --no-target
run backup_restore "$build/backup_restore" --documents 1000 --no-target
run transfer_export "$build/transfer_export" --small 1000 --nested 100
run transfer_import "$build/transfer_import" --small 1000 --nested 100
run index_listing_bench "$build/index_listing_bench"
run schema_bench "$build/schema_bench" --small
run collection_copy_bench python3 "$root/bench/collection_copy.py" --scale 0.0001 --build "$build"
run bare_webkit_window env BENCH_RUNS=1 BENCH_IDLE_SECONDS=1 \
  python3 "$root/bench/startup_memory.py" "$build"
run startup_waiting env BENCH_RUNS=1 python3 "$root/bench/startup_waiting.py" "$build"

# The window benchmarks: each starts the program in a window of its own, once,
# on its smallest set.
window() {
  env VELNOR_BINARY="$build/velnor" VELNOR_BUILD="$build" "$@"
}
run bridge_roundtrip window BENCH_BLOCKS=1 node "$root/bench/bridge_roundtrip.mjs"
run result_grid window BENCH_ROUNDS=1 BENCH_DOCUMENTS=200 node "$root/bench/result_grid.mjs"
run shell_output window BENCH_ROUNDS=1 BENCH_LINES=200 node "$root/bench/shell_output.mjs" --no-target
run shell_statements window BENCH_ROUNDS=1 BENCH_SIZES=20 node "$root/bench/shell_statements.mjs" --no-target
run workspace_keystroke window node "$root/bench/workspace_keystroke.mjs" --smoke
run editor_keystroke window node "$root/bench/editor_keystroke.mjs" --smoke
run index_manager window BENCH_ROUNDS=1 node "$root/bench/index_manager.mjs"
run explorer_loading window BENCH_COLLECTIONS=10 BENCH_ROUNDS=1 BENCH_KEYSTROKES=2 \
  node "$root/bench/explorer_loading.mjs"
run oversized_inputs window node "$root/bench/oversized_inputs.mjs" --rounds 1
run short_commands_under_exports window node "$root/bench/short_commands_under_exports.mjs" --smoke
# Its row of Next to the next page runs this build alone (1,000 documents):
# the peer build it is set against in a full run is not needed here.
run query_paging_bench window node "$root/bench/query_paging.mjs" --scale 0.0001 --build "$build"
# These mount components through the test harness, which the end-to-end lane
# builds before its workers start (scripts/e2e-workers.sh); it starts before
# this lane, so the harness is built once, not by both at once.
run frontend_completion window node "$root/bench/frontend_completion.mjs" --smoke
run frontend_editor window node "$root/bench/frontend_editor.mjs" --smoke
run frontend_tree window node "$root/bench/frontend_tree.mjs" --smoke
run frontend_values window node "$root/bench/frontend_values.mjs" --smoke

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
