// Long and Double texts: signed 64-bit decimal text, and finite doubles only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace velnor::numeric {

inline constexpr std::string_view kNotANumber = "Double must be a number";
inline constexpr std::string_view kNotFinite = "Double must be finite for JSON transport";
inline constexpr std::string_view kInvalidLong = "Long must be a signed 64-bit integer";

// Optional "+" or "-", then ASCII digits (leading zeros allowed), in range.
Result<std::int64_t> parse_long(std::string_view text);
std::string format_long(std::int64_t value);
// Decimal notation with optional sign, fraction and exponent, or the words
// for infinity and NaN (which then fail as not finite).
Result<double> parse_double(std::string_view text);
// The value check: every finite double passes unchanged.
Result<double> check_double(double value);

}  // namespace velnor::numeric
