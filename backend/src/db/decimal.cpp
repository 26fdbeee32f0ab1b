/*
 * Moves Decimal128 values between text and libbson's 128-bit form, taking the string libbson
 * prints as the canonical spelling; a text is normalised by parsing it and printing the result.
 */
#include "db/decimal.hpp"

#include <climits>

namespace velnor::decimal {

Result<bson_decimal128_t> parse_decimal(std::string_view text) {
  bson_decimal128_t value;
  // libbson takes the length as an int, so a longer text is refused before the cast.
  if (text.size() > INT_MAX ||
      !bson_decimal128_from_string_w_len(text.data(), static_cast<int>(text.size()), &value)) {
    return fail(std::string(kInvalidDecimal));
  }
  return value;
}

std::string format_decimal(const bson_decimal128_t& value) {
  char buffer[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&value, buffer);
  return buffer;
}

bool write_canonical(const bson_decimal128_t& value, char* out) {
  char printed[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&value, printed);
  bson_decimal128_t reparsed;
  // On failure the output buffer is left untouched.
  if (!bson_decimal128_from_string(printed, &reparsed)) return false;
  bson_decimal128_to_string(&reparsed, out);
  return true;
}

Result<std::string> normalize_decimal(std::string_view text) {
  auto value = parse_decimal(text);
  if (!value) return std::move(value).take_error();
  return format_decimal(*value);
}

}  // namespace velnor::decimal
