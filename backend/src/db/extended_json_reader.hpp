// Strict reading of MongoDB Extended JSON v2 (canonical and relaxed forms)
// into BSON. The text is first read as plain JSON (no repeated member name,
// at most kMaxDepth arrays and objects deep, numbers kept as written); each
// type wrapper must then hold exactly its own members with their types, and
// every scalar text is checked by the value model's rules (object_id,
// decimal, numeric, binary, uuid, date), so that nothing malformed becomes a
// value. The older forms that Extended JSON v2 tells readers to accept
// ($binary with $type, $regex with $options) are read too; others, such as a
// $date holding a bare number, are refused.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <string_view>

namespace velnor::extended_json {

// Arrays and objects nest at most this deep, the outermost one counted.
inline constexpr std::size_t kMaxReadDepth = 128;

enum class ReadStatus {
  ok,
  // Not JSON: a syntax error, text after the value, a repeated member name,
  // invalid UTF-8 or nesting deeper than kMaxReadDepth.
  syntax,
  // JSON, but not valid Extended JSON v2.
  value,
  // Valid, but not a document (read_document only).
  not_document,
};

// Appends the one value of `text` to `parent` under `key`. On failure
// `parent` may hold a partial element and should be discarded.
ReadStatus read_value(std::string_view text, bson_t* parent, std::string_view key);

// Appends the fields of the document that `text` holds to `document`.
ReadStatus read_document(std::string_view text, bson_t* document);

}  // namespace velnor::extended_json
