#!/bin/sh
# Builds the import reader's fuzz target (JSON arrays, JSON Lines, plain and
# typed CSV, with the constructor normaliser and the strict Extended JSON
# reader) with libFuzzer, AddressSanitizer and UBSan (clang), and runs it for
# a bounded time from the shipped seed corpus.
# Usage: scripts/fuzz_import.sh [seconds]   (default 60; FUZZ_BUILD_DIR, CLANGXX override)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
cxx=${CLANGXX:-clang++-14}
db="$root/backend/src/db"
mkdir -p "$out/import_corpus"

. "$root/scripts/build-fuzzer.sh"
# shellcheck disable=SC2046
fuzz_build "$out" transfer_input_fuzz "-I$root/backend/src -I$root/backend/src/runtime $(pkg-config --cflags libbson-1.0 xlsxwriter minizip) -DBOOST_JSON_NO_LIB" \
  "$root/fuzz/transfer_input_fuzz.cpp" \
  "$db/transfer_input.cpp" "$db/import_constructors.cpp" "$db/transfer_format.cpp" \
  "$db/excel_export.cpp" "$db/extended_json.cpp" "$db/extended_json_reader.cpp" "$db/native.cpp" \
  "$db/query.cpp" "$db/query_literal.cpp" "$db/query_dates.cpp" "$db/bson_value.cpp" \
  "$db/date.cpp" "$db/numeric.cpp" "$db/decimal.cpp" "$db/binary.cpp" "$db/uuid.cpp" \
  "$db/object_id.cpp" "$root/backend/src/runtime/json_strict.cpp" \
  -- $(pkg-config --libs libbson-1.0 xlsxwriter minizip) -lcsv -lboost_json -lfmt

exec "$out/transfer_input_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 "$out/import_corpus" "$root/fuzz/transfer_input_corpus"
