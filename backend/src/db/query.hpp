// The query-expression parser: shell-style text (relaxed JSON with value constructors,
// regular-expression literals and # date shortcuts) typed into filter, sort, projection,
// pipeline, document, index and role editors, turned into one BsonValue.
//
// The text is outside input: the parser reads it in one pass, evaluates nothing outside its
// grammar, and bounds nesting so that hostile input cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/bson_value.hpp"
#include "db/query_dates.hpp"
#include "result.hpp"

namespace velnor::query {

using Instant = query_dates::Instant;

// The start of the text for a constructor word the language does not have; the
// word follows, then, for a word the MongoDB shell knows, what to write instead.
inline constexpr std::string_view kUnsupportedConstructor = "unsupported BSON constructor ";
// The text for a number literal past 2^53 in magnitude, which a double would round.
inline constexpr std::string_view kUnsafeInteger =
    "numeric literal exceeds the safe integer range; use Long or Decimal128, or explicit Double "
    "for intentional floating-point conversion";

// At most this many values may be open at once; the outermost value is the first.
inline constexpr int kMaxDepth = 100;

// Parses exactly one value, with whitespace around it, resolving date shortcuts at the current
// time. The error is the display text of the failure: a syntax message ending in
// " at byte N", "unsupported BSON constructor WORD", or a value message without a position.
Result<BsonValue> parse_query_expression(std::string_view text);

// The same against a given instant, so that the texts of one request all resolve their date
// shortcuts to the same time.
Result<BsonValue> parse_query_expression_at(std::string_view text, Instant now);
// The same with another bound on the values open at once, for callers whose
// values may nest deeper than a query does (typed documents).
Result<BsonValue> parse_query_expression_at(std::string_view text, Instant now, int max_depth);

// Argument readers of the constructors. The arguments are already parsed values.

// Exactly one argument, a string: its text.
Result<std::string> single_string(std::vector<BsonValue>& args);
// A string argument: its text.
Result<std::string> string_value(BsonValue& arg);
// An int32 from 0 to 255.
Result<std::uint8_t> binary_subtype(const BsonValue& arg);
// An int32 of at least 0, or a finite whole double from 0 to 4294967295.
Result<std::uint32_t> timestamp_part(const BsonValue& arg);

}  // namespace velnor::query
