// The RFC 3339 reader, the UTC writer with its millisecond rules, and the two
// DateValue forms at the edges of the years 0000 to 9999.
#include "db/date.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velnor {
namespace {

// The tests put "ERROR: " in front of an error's text, so a value and a failure can be compared as
// one string. The prefix is not part of what the date functions return.
const std::string kRfc = "ERROR: date must be a valid RFC 3339 timestamp";
const std::string kPrecision = "ERROR: date precision must not exceed milliseconds";
const std::string kRange = "ERROR: date is outside the supported timestamp range";

TEST(Dates, ParseAcceptsRfc3339Only) {
  // An offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z, so both rows give
  // 1709200800000. The separator may be T, t, a space or even x, but not the two-byte character.
  // Nonzero digits from the fourth to the ninth place are too precise, while .123000 passes. Year
  // 0000 at +01:00 gives a value 3600000 below the year's UTC start, so parsing accepts an instant
  // that formatting refuses.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1970-01-01T00:00:00Z", "0"},
      {"2024-02-29T12:00:00+02:00", "1709200800000"},
      {"2024-02-29T10:00:00Z", "1709200800000"},
      {"2024-02-29 12:00:00Z", "1709208000000"},
      {"2024-02-29t12:00:00z", "1709208000000"},
      {"2024-02-29x12:00:00Z", "1709208000000"},
      {"1969-12-31T23:59:59.999Z", "-1"},
      {"2023-11-14T22:13:20.12Z", "1700000000120"},
      {"2023-11-14T22:13:20.123000Z", "1700000000123"},
      {"2023-11-14T22:13:20.1230000001Z", "1700000000123"},  // beyond the ninth digit
      {"0000-01-01T00:00:00Z", "-62167219200000"},
      {"9999-12-31T23:59:59.999Z", "253402300799999"},
      {"0000-01-01T00:00:00+01:00", "-62167222800000"},
      {"2000-01-01T00:00:00-23:59", "946771140000"},
      {"2024-02-29", kRfc},
      {"2024-02-29T12:00Z", kRfc},
      {"2024-02-30T00:00:00Z", kRfc},
      {"2023-02-29T00:00:00Z", kRfc},
      {"2024-02-29T12:00:00Z ", kRfc},
      {"2024-02-29T12:00:00", kRfc},
      {"2024-02-29T24:00:00Z", kRfc},
      {"2024-02-29T12:60:00Z", kRfc},
      {"2024-02-29T12:00:00.Z", kRfc},
      {"2024-02-29T12:00:00+0200", kRfc},
      {"2024-02-29T12:00:00+24:00", kRfc},
      {"2024-13-01T00:00:00Z", kRfc},
      {"+2024-01-01T00:00:00Z", kRfc},
      {"10000-01-01T00:00:00Z", kRfc},
      {"2024-02-29\xc3\xa9"
       "12:00:00Z",
       kRfc},
      {"2024-01-01T00:00:00.0005Z", kPrecision},
      {"2024-01-01T00:00:00.1234Z", kPrecision},
      // A leap second reads as 23:59:59.999999999, which is too fine.
      {"2016-12-31T23:59:60Z", kPrecision},
      {"2017-01-01T00:59:60+01:00", kPrecision},
      {"2016-06-30T23:59:60Z", kPrecision},
      {"2016-12-30T23:59:60Z", kRfc},
      {"2016-12-31T23:58:60Z", kRfc},
  };
  for (const auto& [in, out] : cases) {
    // The same call serves accepted and refused inputs, and the expected string decides which
    // outcome is right.
    auto millis = date::parse_date(in);
    EXPECT_EQ(millis ? std::to_string(*millis) : "ERROR: " + millis.error(), out) << in;
  }
}

TEST(Dates, FormatTrimsTheFractionAndKeepsToFourDigitYears) {
  // Trailing zeros of the fraction are dropped, so 1500 ends in .5 and 1010 in .01, and a whole
  // second has no point. Negative values round down to the earlier second: -1 is second -1 plus
  // 999 ms, hence 23:59:59.999. The first value past each end is refused.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {1500, "1970-01-01T00:00:01.5Z"},
      {1001, "1970-01-01T00:00:01.001Z"},
      {1010, "1970-01-01T00:00:01.01Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {1700000000120, "2023-11-14T22:13:20.12Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {-62162035200000, "0000-03-01T00:00:00Z"},  // year 0 is a leap year
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, kRange},
      {-62167219200001, kRange},
      {std::numeric_limits<std::int64_t>::min(), kRange},
      {std::numeric_limits<std::int64_t>::max(), kRange},
  };
  for (const auto& [millis, out] : cases) {
    auto text = date::format_date(millis);
    EXPECT_EQ(text ? *text : "ERROR: " + text.error(), out) << millis;
    if (text) {
      // Reading the text back must give the same number, which shows that trimming the fraction
      // loses nothing. Refused values have no text to read.
      EXPECT_EQ(*date::parse_date(*text), millis);
    }
  }
}

TEST(Dates, DateValueForms) {
  // Values inside the years 0000 to 9999 take the ISO form; one millisecond past either end
  // switches to decimal text, which reaches down to the smallest int64.
  const std::vector<std::pair<std::int64_t, DateValue>> cases = {
      {0, DateValue::iso("1970-01-01T00:00:00Z")},
      {253402300800000, DateValue::milliseconds("253402300800000")},
      {-62167219200001, DateValue::milliseconds("-62167219200001")},
      {std::numeric_limits<std::int64_t>::min(), DateValue::milliseconds("-9223372036854775808")},
  };
  for (const auto& [millis, value] : cases) {
    EXPECT_EQ(DateValue::from_millis(millis), value);
    // The way back has to restore the exact number from either form.
    EXPECT_EQ(*value.to_millis(), millis);
  }
  // Not each row is a refusal: "+5" reads as 5. 9223372036854775808 is one above the largest
  // int64, and it gives the same range error as malformed or empty digits. The ISO form reports
  // the parser's own errors instead.
  const std::vector<std::pair<DateValue, std::string>> refusals = {
      {DateValue::milliseconds("12x"), kRange},
      {DateValue::milliseconds("9223372036854775808"), kRange},
      {DateValue::milliseconds(""), kRange},
      {DateValue::milliseconds("+5"), "5"},
      {DateValue::iso("2024-01-01T00:00:00.0005Z"), kPrecision},
      {DateValue::iso("yesterday"), kRfc},
  };
  for (const auto& [value, out] : refusals) {
    auto millis = value.to_millis();
    EXPECT_EQ(millis ? std::to_string(*millis) : "ERROR: " + millis.error(), out) << value.text;
  }
}

}  // namespace
}  // namespace velnor
