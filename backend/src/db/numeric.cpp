/*
 * Turns Long and Double texts into 64-bit integers and finite doubles, and integers back into
 * text. Both parsers strip one sign themselves, read the unsigned rest and put the sign back at
 * the end; bad input comes back as a failed Result with one of the header's fixed messages. The
 * double parser leaves the reading to std::from_chars, and when that reports a value out of range,
 * a helper estimates the decimal exponent to tell too large from too small.
 */
#include "db/numeric.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace velnor::numeric {

namespace {

// Folds only the text, and only ASCII letters, so the word must be given in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// For a syntactically valid decimal number that from_chars reported out of
// range: whether it overflowed (rather than underflowed).
bool overflows(std::string_view digits) {
  // Worked through: "1e400" gives position 1 and exponent 400, and 400 > -1 means overflow;
  // "0.001e-400" gives position -2, and -400 > 2 is false, so it underflowed.
  long long position = 0;  // decimal exponent of the first significant digit, roughly
  bool seen_significant = false, in_fraction = false;
  std::size_t i = 0;
  for (; i < digits.size(); ++i) {
    const char c = digits[i];
    if (c == '.') {
      in_fraction = true;
    } else if (c >= '0' && c <= '9') {
      if (!seen_significant && c != '0') seen_significant = true;
      if (!in_fraction && seen_significant) ++position;
      if (in_fraction && !seen_significant) --position;
    } else {
      break;
    }
  }
  long long exponent = 0;
  if (i + 1 < digits.size()) {
    // from_chars accepts a leading "-" but not "+", so a plus sign is stepped over first.
    const std::size_t start = i + 1 + (digits[i + 1] == '+' ? 1 : 0);
    auto parsed = std::from_chars(digits.data() + start, digits.data() + digits.size(), exponent);
    if (parsed.ec == std::errc::result_out_of_range) {
      // A failed from_chars leaves the exponent at 0, so one beyond 64 bits is replaced by a huge
      // value of the same sign.
      exponent = digits[start] == '-' ? std::numeric_limits<long long>::min() / 2
                                      : std::numeric_limits<long long>::max() / 2;
    }
  }
  // position + exponent > 0, without the sum: the exponent may sit at either
  // end of the 64-bit range, while |position| is at most the text's length.
  return exponent > -position;
}

}  // namespace

Result<std::int64_t> parse_long(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(std::string(kInvalidLong));
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(std::string(kInvalidLong));
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently and let a long text
    // through as a small number.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail(std::string(kInvalidLong));
    }
    magnitude = magnitude * 10 + digit;
  }
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (magnitude > kMaxPositive + 1) return fail(std::string(kInvalidLong));
    // Negating in unsigned arithmetic covers the lowest value: 2^63 does not fit a positive
    // int64_t, yet 0 - 2^63 wraps to the bit pattern of -2^63.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive) return fail(std::string(kInvalidLong));
  return static_cast<std::int64_t>(magnitude);
}

std::string format_long(std::int64_t value) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

Result<double> parse_double(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity") ||
      equals_ignoring_case(body, "nan")) {
    return fail(std::string(kNotFinite));
  }
  // Only plain decimal notation: from_chars would also take "nan(…)" and hex.
  bool digits_seen = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c >= '0' && c <= '9') {
      digits_seen = true;
    } else if (c == 'e' || c == 'E') {
      if (!digits_seen) return fail(std::string(kNotANumber));
      // The exponent is left to from_chars: for "1e" it stops before the "e", and the end check
      // below refuses the text.
      break;
    } else if (c != '.') {
      return fail(std::string(kNotANumber));
    }
  }
  if (!digits_seen) return fail(std::string(kNotANumber));
  double value = 0;
  auto [end, error] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size()) return fail(std::string(kNotANumber));
  if (error == std::errc::result_out_of_range) {
    if (overflows(body)) return fail(std::string(kNotFinite));
    // Underflow is accepted as zero, and the sign still applies, so "-1e-400" gives -0.0.
    value = 0.0;
  } else if (error != std::errc()) {
    return fail(std::string(kNotANumber));
  }
  return negative ? -value : value;
}

Result<double> check_double(double value) {
  if (!std::isfinite(value)) return fail(std::string(kNotFinite));
  return value;
}

}  // namespace velnor::numeric
