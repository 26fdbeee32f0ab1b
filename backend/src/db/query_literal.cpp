/*
 * Reads number literals by their written digits and builds values from constructor calls.
 * construct picks a branch by the word, has the arguments checked and normalised, and wraps the
 * outcome in the matching variant. Errors from those checks are passed on unchanged, and the first
 * failing check decides the text. A call that no branch takes ends in the unsupported-constructor
 * error, to which shell_spelling may add what to write instead. No state is kept between calls.
 */
#include "db/query_literal.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "db/binary.hpp"
#include "db/date.hpp"
#include "db/decimal.hpp"
#include "db/numeric.hpp"
#include "db/object_id.hpp"
#include "db/query.hpp"
#include "db/uuid.hpp"

namespace velnor::query_literal {
namespace {

using query::kUnsafeInteger;
// Kept as text because exceeds_safe_integer compares digits; its length, 16, is used there as
// well.
constexpr std::string_view kMaxSafeInteger = "9007199254740991";

Error syntax_at(std::string_view message, std::size_t offset) {
  std::string text(message);
  text += " at byte ";
  text += std::to_string(offset);
  return fail(std::move(text));
}

// Moves the error of a failed result into the value's result type. Callers must have seen the
// failure first.
template <typename T>
Result<BsonValue> pass_error(Result<T>&& result) {
  return std::move(result).take_error();
}

// One string argument, checked and normalised by `check`, wrapped as the variant `Alt`.
template <typename Alt, typename Check>
Result<BsonValue> string_constructor(std::vector<BsonValue>& args, Check check) {
  auto text = query::single_string(args);
  if (!text) return pass_error(std::move(text));
  auto normal = check(std::string_view(*text));
  if (!normal) return pass_error(std::move(normal));
  return BsonValue(Alt{std::move(*normal)});
}

// The lambda may borrow the representation by reference because the check runs before
// string_constructor returns.
Result<BsonValue> legacy_uuid(std::vector<BsonValue>& args, std::string_view representation) {
  return string_constructor<BsonValue::LegacyUuid>(args, [&](std::string_view text) {
    return binary::legacy_uuid_to_base64(text, representation);
  });
}

// Takes the parser's whole result, so that construct can pass either of its two parsers without
// testing for failure itself.
Result<BsonValue> date_from_millis(Result<std::int64_t> millis) {
  if (!millis) return pass_error(std::move(millis));
  return BsonValue(BsonValue::Date{DateValue::from_millis(*millis)});
}

// The subtype is checked before the data, so its error is the one reported when both are bad. The
// parameters have a fixed order here; construct swaps the arguments where the call is written the
// other way round.
Result<BsonValue> binary_value(BsonValue& subtype_arg, BsonValue& data_arg) {
  auto subtype = query::binary_subtype(subtype_arg);
  if (!subtype) return pass_error(std::move(subtype));
  auto data = query::string_value(data_arg);
  if (!data) return pass_error(std::move(data));
  auto base64 = binary::normalize_base64(*data);
  if (!base64) return pass_error(std::move(base64));
  return BsonValue(BsonValue::Binary{*subtype, std::move(*base64)});
}

Result<BsonValue> timestamp_value(std::vector<BsonValue>& args, std::size_t end_offset) {
  if (args.size() != 2) {
    return syntax_at("Timestamp requires time and increment arguments", end_offset);
  }
  auto time = query::timestamp_part(args[0]);
  if (!time) return pass_error(std::move(time));
  auto increment = query::timestamp_part(args[1]);
  if (!increment) return pass_error(std::move(increment));
  return BsonValue(BsonValue::Timestamp{*time, *increment});
}

Result<BsonValue> regex_value(std::vector<BsonValue>& args, std::size_t end_offset) {
  if (args.empty() || args.size() > 2) {
    return syntax_at("RegExp requires a pattern and optional options", end_offset);
  }
  auto pattern = query::string_value(args[0]);
  if (!pattern) return pass_error(std::move(pattern));
  // Stays empty when the call has a pattern alone.
  std::string options;
  if (args.size() == 2) {
    auto given = query::string_value(args[1]);
    if (!given) return pass_error(std::move(given));
    options = std::move(*given);
  }
  return BsonValue(BsonValue::Regex{std::move(*pattern), std::move(options)});
}

}  // namespace

// An empty result means "not a 32-bit integer", whether the text is too large, is a bare "-", or
// holds another character such as "+", "." or "e".
std::optional<std::int32_t> int32_literal(std::string_view literal) {
  const bool negative = !literal.empty() && literal.front() == '-';
  if (negative) literal.remove_prefix(1);
  if (literal.empty()) return std::nullopt;
  // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
  const std::int64_t limit = negative ? 2'147'483'648LL : 2'147'483'647LL;
  std::int64_t value = 0;
  for (char c : literal) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Testing after every digit keeps the value small enough that the next multiplication by ten
    // cannot overflow 64 bits, however long the literal is. Leading zeros leave it at 0.
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

// Works out how many digits the integer part of the value has, and compares digit by digit only
// when that count equals the limit's. For "1e16" the count is 1 - 0 + 16 = 17, which is more than
// 16, so it exceeds. The text must already be a well-formed number, since other characters would
// be taken for digits.
bool exceeds_safe_integer(std::string_view literal) {
  if (!literal.empty() && (literal.front() == '-' || literal.front() == '+')) {
    literal.remove_prefix(1);
  }
  std::string_view mantissa = literal;
  std::int64_t exponent = 0;
  if (const auto e = literal.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = literal.substr(0, e);
    std::string_view digits = literal.substr(e + 1);
    bool negative_exponent = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative_exponent = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // Saturate: past this size the verdict no longer depends on the exact exponent.
    constexpr std::int64_t kCap = 1'000'000'000'000LL;
    for (char c : digits) {
      // The last step starts below 10^12, so the exponent stays below 10^13 and cannot overflow.
      if (exponent < kCap) exponent = exponent * 10 + (c - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }
  const auto dot = mantissa.find('.');
  // Without a dot the position is npos, and the whole mantissa is the integer part.
  const std::string_view integer_part = mantissa.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);

  // The significant digits run from the first non-zero digit of integer part + fraction.
  std::string significant;
  significant.reserve(integer_part.size() + fraction.size());
  std::int64_t leading_zeros = 0;
  for (std::string_view part : {integer_part, fraction}) {
    for (char c : part) {
      // Zeros are counted across the dot: "0.001" has three, which gives a magnitude of 1 - 3 =
      // -2.
      if (significant.empty() && c == '0') {
        ++leading_zeros;
      } else {
        significant.push_back(c);
      }
    }
  }
  // Zero has to leave here: "0e99" would otherwise get a magnitude of 1 - 1 + 99 = 99 and count as
  // too large.
  if (significant.empty()) return false;  // zero

  // Digits of the value's integer part.
  const std::int64_t magnitude =
      static_cast<std::int64_t>(integer_part.size()) - leading_zeros + exponent;
  const auto width = static_cast<std::int64_t>(kMaxSafeInteger.size());
  if (magnitude != width) return magnitude > width;
  // Padding to 16 digits makes text order equal number order. "9.1e15" has the digits "91", padded
  // to 9100000000000000, which is above the limit.
  std::string head = significant.substr(0, kMaxSafeInteger.size());
  head.resize(kMaxSafeInteger.size(), '0');
  if (head != kMaxSafeInteger) return head > kMaxSafeInteger;
  // The first 16 digits equal the limit, so any later digit that is not zero exceeds it:
  // 9007199254740991.5 does, 9007199254740991.0 does not.
  return significant.find_first_not_of('0', kMaxSafeInteger.size()) != std::string::npos;
}

Result<double> double_literal(std::string_view literal) {
  auto value = numeric::parse_double(literal);
  if (!value) return value;
  // The parsed double cannot decide this: 9007199254740991.4 rounds to 9007199254740991 and would
  // pass.
  if (exceeds_safe_integer(literal)) return fail(std::string(kUnsafeInteger));
  return value;
}

// The one argument of a shell-style call as the text to put between the quotes of
// the constructor this language uses instead, or "…" when it has no plain form.
std::string argument_text(const std::vector<BsonValue>& args) {
  constexpr std::string_view kElided = "\u2026";
  if (args.size() != 1) return std::string(kElided);
  const BsonValue& arg = args.front();
  if (const auto* number = arg.get_if<BsonValue::Int32>()) return std::to_string(number->value);
  if (const auto* number = arg.get_if<BsonValue::Double>()) {
    // A whole number beyond 32 bits is read as a double; it is still the integer typed.
    double value = number->value;
    // The bound also protects the cast, which is undefined for values outside 64 bits; infinity
    // passes the first test and is stopped by the second.
    if (std::trunc(value) == value && std::fabs(value) <= 9007199254740991.0)
      return std::to_string(static_cast<std::int64_t>(value));
  }
  if (const auto* text = arg.get_if<BsonValue::String>()) {
    // The limit counts bytes, not characters. Quotes, backslashes and control characters are ruled
    // out because the text goes between quotes without escaping. Reading bytes as unsigned lets
    // UTF-8 text through, whose bytes above 0x7F could otherwise compare as negative.
    bool plain = text->value.size() <= 64;
    for (unsigned char c : text->value) plain = plain && c >= 0x20 && c != '"' && c != '\\';
    if (plain) return text->value;
  }
  return std::string(kElided);
}

// What to write in place of a call that the MongoDB shell knows under another name,
// or "" for a word that has no counterpart here.
std::string shell_spelling(std::string_view word, const std::vector<BsonValue>& args) {
  // NumberLong(5) gives Long("5"), while NumberInt(5) gives a bare 5 and NumberInt("5") the
  // general phrase, since its argument is a string.
  std::string_view counterpart;
  if (word == "NumberLong" || word == "long")
    counterpart = "Long";
  else if (word == "NumberDecimal")
    counterpart = "Decimal128";
  else if (word == "ObjectID" || word == "objectId")
    counterpart = "ObjectId";
  else if (word == "isodate" || word == "ISODATE")
    counterpart = "ISODate";
  else if (word == "NumberInt") {
    // A 32-bit integer is what a plain whole number already is.
    if (args.size() == 1 && args.front().is<BsonValue::Int32>()) return argument_text(args);
    return "a plain whole number";
  } else {
    return "";
  }
  return std::string(counterpart) + "(\"" + argument_text(args) + "\")";
}

// Words match exactly as listed: "UUID" and "uuid" are known, "Uuid" falls through to the error at
// the end.
Result<BsonValue> construct(std::string_view word, std::vector<BsonValue> args,
                            std::size_t end_offset) {
  if (word == "ObjectId") {
    return string_constructor<BsonValue::ObjectId>(args, object_id::normalize_object_id);
  }
  if (word == "UUID" || word == "uuid") {
    return string_constructor<BsonValue::Uuid>(args, uuid::normalize_uuid);
  }
  if (word == "CSUUID" || word == "csuuid" || word == "LUUID" || word == "luuid") {
    return legacy_uuid(args, "csharp");
  }
  if (word == "JUUID" || word == "juuid") return legacy_uuid(args, "java");
  if (word == "PYUUID" || word == "pyuuid") return legacy_uuid(args, "python");
  if (word == "MD5" || word == "md5") {
    return string_constructor<BsonValue::Md5>(args, binary::normalize_md5);
  }
  // Every one of these words ends in a millisecond count; DateMillis is given the number itself,
  // the other two a date text.
  if (word == "Date" || word == "ISODate" || word == "DateMillis") {
    auto text = query::single_string(args);
    if (!text) return pass_error(std::move(text));
    return date_from_millis(word == "DateMillis" ? numeric::parse_long(*text)
                                                 : date::parse_date(*text));
  }
  if (word == "Long") {
    // The number is parsed and written again, so the value stores the form that format_long gives
    // and not the text as typed.
    return string_constructor<BsonValue::Long>(args,
                                               [](std::string_view text) -> Result<std::string> {
                                                 auto value = numeric::parse_long(text);
                                                 if (!value) return std::move(value).take_error();
                                                 return numeric::format_long(*value);
                                               });
  }
  // The limit that double_literal sets for bare numbers is not applied here, so Double("1e300") is
  // not refused for exceeding it.
  if (word == "Double") {
    auto text = query::single_string(args);
    if (!text) return pass_error(std::move(text));
    auto value = numeric::parse_double(*text);
    if (!value) return pass_error(std::move(value));
    return BsonValue(BsonValue::Double{*value});
  }
  if (word == "Decimal128") {
    return string_constructor<BsonValue::Decimal128>(args, decimal::normalize_decimal);
  }
  if (word == "BinData" || word == "Binary") {
    if (args.size() != 2) {
      return syntax_at("Binary requires subtype and base64 arguments", end_offset);
    }
    // BinData is written with the subtype first, Binary with the data first.
    return word == "BinData" ? binary_value(args[0], args[1]) : binary_value(args[1], args[0]);
  }
  if (word == "Timestamp") return timestamp_value(args, end_offset);
  if (word == "RegExp") return regex_value(args, end_offset);
  // MinKey and MaxKey with arguments do not match and end in the unsupported-constructor error.
  if (word == "MinKey" && args.empty()) return BsonValue(BsonValue::MinKey{});
  if (word == "MaxKey" && args.empty()) return BsonValue(BsonValue::MaxKey{});
  std::string text = std::string(query::kUnsupportedConstructor) + std::string(word);
  if (auto written = shell_spelling(word, args); !written.empty()) text += "; write " + written;
  return fail(std::move(text));
}

}  // namespace velnor::query_literal
