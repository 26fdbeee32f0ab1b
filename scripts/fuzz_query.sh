#!/bin/sh
# Builds the query-parser fuzz target with libFuzzer, AddressSanitizer and UBSan (clang), and
# runs it for a bounded time from the shipped seed corpus.
# Usage: scripts/fuzz_query.sh [seconds]   (default 60; FUZZ_BUILD_DIR, CLANGXX override)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
cxx=${CLANGXX:-clang++-14}
db="$root/backend/src/db"
mkdir -p "$out/corpus"

# The parser and the value-model modules it normalises constructor arguments with.
. "$root/scripts/build-fuzzer.sh"
# shellcheck disable=SC2046
fuzz_build "$out" query_fuzz "-I$root/backend/src -I$root/backend/src/runtime $(pkg-config --cflags libbson-1.0) -DBOOST_JSON_NO_LIB" \
  "$root/fuzz/query_fuzz.cpp" \
  "$db/query.cpp" "$db/query_literal.cpp" "$db/query_dates.cpp" "$db/bson_value.cpp" \
  "$db/date.cpp" "$db/numeric.cpp" "$db/decimal.cpp" "$db/binary.cpp" "$db/uuid.cpp" \
  "$db/object_id.cpp" \
  -- $(pkg-config --libs libbson-1.0) -lboost_json

exec "$out/query_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict="$root/fuzz/query.dict" "$out/corpus" "$root/fuzz/query_corpus"
