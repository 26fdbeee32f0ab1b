// The literal forms of the query-expression language: number literals with their type rules
// and the table of value constructors (ObjectId, ISODate, BinData, Timestamp, …) with the
// checks that normalise their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/bson_value.hpp"
#include "result.hpp"

namespace velnor::query_literal {

// An integer literal ("-"? digits, leading zeros allowed) that fits in 32 bits.
std::optional<std::int32_t> int32_literal(std::string_view literal);

// A number literal read as a double: it must be a finite number whose exact written value lies
// within ±(2^53 − 1), so that no integer silently loses digits on the way to the server.
Result<double> double_literal(std::string_view literal);

// Whether the exact decimal value of a number literal exceeds 2^53 − 1 in magnitude, judged on
// its digits rather than on the rounded double.
bool exceeds_safe_integer(std::string_view literal);

// The value of the constructor `word` applied to its parsed arguments. `end_offset` is the byte
// just past the closing parenthesis, where an arity error of BinData, Binary, Timestamp and
// RegExp points.
Result<BsonValue> construct(std::string_view word, std::vector<BsonValue> args,
                            std::size_t end_offset);

}  // namespace velnor::query_literal
