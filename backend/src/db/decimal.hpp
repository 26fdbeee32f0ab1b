// Decimal128 texts, parsed and printed by libbson so that the canonical text
// is the BSON string form of the value.
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>

#include "result.hpp"

namespace velnor::decimal {

inline constexpr std::string_view kInvalidDecimal =
    "Decimal128 must be a valid MongoDB decimal value";

Result<bson_decimal128_t> parse_decimal(std::string_view text);
std::string format_decimal(const bson_decimal128_t& value);
Result<std::string> normalize_decimal(std::string_view text);
// The canonical text of a stored value, printed, parsed and printed again
// into `out` (BSON_DECIMAL128_STRING bytes); false if it does not read back.
bool write_canonical(const bson_decimal128_t& value, char* out);

}  // namespace velnor::decimal
