// Dates as text: the strict RFC 3339 reader and the UTC writer with a trimmed
// millisecond fraction, and the two forms of DateValue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/bson_value.hpp"
#include "result.hpp"

namespace velnor::date {

inline constexpr std::string_view kInvalidDate = "date must be a valid RFC 3339 timestamp";
inline constexpr std::string_view kTooPrecise = "date precision must not exceed milliseconds";
inline constexpr std::string_view kOutOfRange = "date is outside the supported timestamp range";

// The millisecond counts written in the iso form (years 0000 to 9999).
inline constexpr std::int64_t kMinIsoMillis = -62'167'219'200'000;
inline constexpr std::int64_t kMaxIsoMillis = 253'402'300'799'999;
// The longest iso text: "9999-12-31T23:59:59.999Z".
inline constexpr std::size_t kMaxIsoLength = 24;

// Milliseconds since the epoch of an RFC 3339 date-time in any offset.
Result<std::int64_t> parse_date(std::string_view text);
// The iso text in UTC, or kOutOfRange outside the years 0000 to 9999.
Result<std::string> format_date(std::int64_t millis);
// Writes the iso text into `out` (room for kMaxIsoLength bytes) and returns
// its length, or 0 outside the years 0000 to 9999.
std::size_t write_iso(char* out, std::int64_t millis);

}  // namespace velnor::date
