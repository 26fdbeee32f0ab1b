// Long, Double and Decimal128 texts; Decimal128 goes through libbson's own
// parser and printer.
#include "db/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "db/decimal.hpp"

namespace velnor {
namespace {

// Runs tables of input text through the Long, Double and Decimal128 parsers and compares what
// comes back as text. Success and failure share one expected column: a failure becomes "ERROR: "
// plus the parser's message, so a row pins either the normalised value or the exact wording. The
// rows need no shared state and can be reordered freely.
const std::string kLongError = "ERROR: Long must be a signed 64-bit integer";

// The rows on either side of the 64-bit limits show that overflow is refused, not wrapped or
// clamped. A plus sign and leading zeros are accepted but not kept.
TEST(ScalarTexts, Long) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"+42", "42"},
      {"-0", "0"},
      {"007", "7"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", kLongError},
      {"-9223372036854775809", kLongError},
      {"99999999999999999999", kLongError},
      {"", kLongError},
      {"-", kLongError},
      {"+-1", kLongError},
      {" 1", kLongError},
      {"1 ", kLongError},
      {"1e3", kLongError},
      {"1.0", kLongError},
      {"1_000", kLongError},
  };
  for (const auto& [in, out] : cases) {
    auto parsed = numeric::parse_long(in);
    EXPECT_EQ(parsed ? numeric::format_long(*parsed) : "ERROR: " + parsed.error(), out) << in;
  }
}

// Range errors are asymmetric: 1e-400 underflows to an accepted 0, while 1e400 overflows and gets
// the finite-number error, as a spelled-out "inf" or "NaN" does.
TEST(ScalarTexts, Double) {
  const std::string kNaN = "ERROR: Double must be a number";
  const std::string kInf = "ERROR: Double must be finite for JSON transport";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.5", "1.5"},   {"+2", "2"},      {"-0", "-0"},    {".5", "0.5"},       {"5.", "5"},
      {"1e3", "1000"},  {"1E-2", "0.01"}, {"1e-400", "0"}, {"abc", kNaN},       {"", kNaN},
      {"1,5", kNaN},    {" 1", kNaN},     {"0x10", kNaN},  {"e5", kNaN},        {".", kNaN},
      {"nan(1)", kNaN}, {"1e", kNaN},     {"inf", kInf},   {"-Infinity", kInf}, {"NaN", kInf},
      {"1e400", kInf},  {"-1e400", kInf},
  };
  for (const auto& [in, out] : cases) {
    auto parsed = numeric::parse_double(in);
    std::string text;
    if (parsed) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%g", *parsed);
      text = buffer;
    } else {
      text = "ERROR: " + parsed.error();
    }
    EXPECT_EQ(text, out) << in;
  }
  // Negative zero compares equal to zero, so only the sign bit shows that it survived.
  EXPECT_TRUE(std::signbit(*numeric::parse_double("-0")));
  EXPECT_FALSE(numeric::check_double(NAN).ok());
  EXPECT_TRUE(std::signbit(*numeric::check_double(-0.0)));
}

// Decimal128 holds 34 significant digits. 1E+6144 fits by padding the coefficient with 33 zeros,
// which lowers the stored exponent to 6111; 1E+6145 would need a 35th digit and fails. At the low
// end 10E-6177 gives up its zero to become 1E-6176, but 1E-6177 has none to give.
TEST(ScalarTexts, Decimal128FollowsLibbson) {
  const std::string kError = "ERROR: Decimal128 must be a valid MongoDB decimal value";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.5", "1.5"},
      {"-1.50", "-1.50"},
      {"+12", "12"},
      {"-0", "-0"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1E-7"},
      {"1E+3", "1E+3"},
      {"1e3", "1E+3"},
      {"123E-2", "1.23"},
      {"9.999999999999999999999999999999999E+6144", "9.999999999999999999999999999999999E+6144"},
      {"1E-6176", "1E-6176"},
      // Clamping: the coefficient takes up exponents beyond the range.
      {"1E+6144", "1.000000000000000000000000000000000E+6144"},
      {"0E+7000", "0E+6111"},
      {"10E-6177", "1E-6176"},
      {"0E-7000", "0E-6176"},
      // Over-precise input is accepted only when the extra digits are zeros.
      {"1.000000000000000000000000000000000000000", "1.000000000000000000000000000000000"},
      {"NaN", "NaN"},
      {"-Infinity", "-Infinity"},
      {"inf", "Infinity"},
      // 35 significant digits cannot be stored exactly.
      {"1.2345678901234567890123456789012345", kError},
      {"1E+6145", kError},
      {"1E-6177", kError},
      {"abc", kError},
      {"", kError},
      {"1.5 ", kError},
  };
  for (const auto& [in, out] : cases) {
    auto normalized = decimal::normalize_decimal(in);
    EXPECT_EQ(normalized ? *normalized : "ERROR: " + normalized.error(), out) << in;
    // Only a success has text to feed back in.
    if (normalized) {
      // Every returned text is a fixed point.
      EXPECT_EQ(*decimal::normalize_decimal(*normalized), *normalized);
    }
  }
}

}  // namespace
}  // namespace velnor
