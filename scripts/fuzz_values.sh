#!/bin/sh
# Builds the value-model fuzz target (tagged JSON reader, BSON from a server)
# with libFuzzer, AddressSanitizer and UBSan (clang), and runs it for a
# bounded number of inputs from the shipped seed corpus.
# Usage: scripts/fuzz_values.sh [runs]   (default 200000; FUZZ_BUILD_DIR, CLANGXX override)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
runs=${1:-200000}
cxx=${CLANGXX:-clang++-14}
db="$root/backend/src/db"
mkdir -p "$out/values_corpus"

. "$root/scripts/build-fuzzer.sh"
# shellcheck disable=SC2046
fuzz_build "$out" bson_value_fuzz "-I$root/backend/src -I$root/backend/src/runtime $(pkg-config --cflags libbson-1.0) -DBOOST_JSON_NO_LIB" \
  "$root/fuzz/bson_value_fuzz.cpp" \
  "$db/bson_value.cpp" "$db/native.cpp" "$db/date.cpp" "$db/numeric.cpp" "$db/decimal.cpp" \
  "$db/binary.cpp" "$db/uuid.cpp" "$db/object_id.cpp" \
  -- $(pkg-config --libs libbson-1.0) -lboost_json

exec "$out/bson_value_fuzz" -runs="$runs" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  "$out/values_corpus" "$root/fuzz/bson_value_corpus"
