/*
 * Reads BSON values from type-tagged JSON and writes them back in the same form. On the way in,
 * Reader looks up the "type" tag, checks the members that tag needs and recurses into arrays and
 * objects, and the first error ends the read. On the way out, JsonWriter puts text either straight
 * into a sink's string or into a small staging area that is passed on in pieces; finish() must
 * follow the last write to deliver the rest and report a refusal. Both directions share the tag
 * names and the number formatting.
 */
#include "db/bson_value.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "db/date.hpp"

namespace velnor {

namespace {

// Indexed by the numeric value of BsonType, so the order must match the enumerators: find_tag
// casts an index to the type and tag_name does the reverse. The unknown-variant message lists the
// tags in this order too.
constexpr std::string_view kTags[kBsonTypeCount] = {
    "null",      "string",     "boolean", "int32",  "objectId",   "uuid",  "md5",
    "csUuid",    "legacyUuid", "binary",  "date",   "decimal128", "long",  "double",
    "timestamp", "regex",      "minKey",  "maxKey", "array",      "object"};

}  // namespace

// The pieces shared with the file writers (declared in the header).
namespace bson_value {

// ---------------------------------------------------------------- doubles

// The shortest round-trip digits in the layout of the transport: plain
// notation for decimal exponents -5..15, else d[.ddd]e±x. Returns the length.
std::size_t write_double(char* out, double value) {
  // `out` needs room for 24 characters, the longest case being a sign, 17 digits, a point and a
  // three-digit negative exponent. The callers here provide 40.
  char* p = out;
  // Zero is handled apart so that the sign of -0.0 survives as text.
  if (value == 0) {
    std::memcpy(p, std::signbit(value) ? "-0.0" : "0.0", std::signbit(value) ? 4 : 3);
    return std::signbit(value) ? 4 : 3;
  }
  if (!std::isfinite(value)) {
    // Never written as JSON; only error messages can describe one.
    const std::string_view word = std::isnan(value) ? "NaN" : value < 0 ? "-inf" : "inf";
    std::memcpy(p, word.data(), word.size());
    return word.size();
  }
  // The scientific form has one digit before the point, so its digits and exponent can be picked
  // apart and laid out anew: 1500 arrives as "1.5e+03", giving the digits "15" and exponent 3.
  char sci[40];
  const char* sci_end =
      std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* s = sci;
  if (*s == '-') {
    *p++ = '-';
    ++s;
  }
  char digits[20];
  std::size_t count = 0;
  digits[count++] = *s++;
  if (*s == '.') {
    ++s;
    while (*s != 'e') digits[count++] = *s++;
  }
  ++s;  // 'e'
  int exponent = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over first.
  std::from_chars(s + (*s == '+' ? 1 : 0), sci_end, exponent);
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
      // Places beyond the known digits are filled with zeros: "15" with exponent 3 becomes "1500",
      // and ".0" follows. "12345" with exponent 2 becomes "123" and then ".45".
      for (std::size_t i = 0; i < integer_digits; ++i) *p++ = i < count ? digits[i] : '0';
      *p++ = '.';
      if (count > integer_digits) {
        for (std::size_t i = integer_digits; i < count; ++i) *p++ = digits[i];
      } else {
        *p++ = '0';
      }
    } else {
      *p++ = '0';
      *p++ = '.';
      // One zero fewer than the exponent's size goes after the point: 1.5e-04 gets three, giving
      // "0.00015".
      for (int i = -1; i > exponent; --i) *p++ = '0';
      for (std::size_t i = 0; i < count; ++i) *p++ = digits[i];
    }
  } else {
    *p++ = digits[0];
    // A single digit gets no point, so 1e16 is written as "1e+16".
    if (count > 1) {
      *p++ = '.';
      for (std::size_t i = 1; i < count; ++i) *p++ = digits[i];
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    // The exponent is written again from its number, which drops the padding zero of to_chars:
    // "1e-07" becomes "1e-7".
    p = std::to_chars(p, p + 8, exponent < 0 ? -exponent : exponent).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

// ---------------------------------------------------------------- escaping

// 0: copied as is; 1: escaped; 2: first byte of a multi-byte sequence.
struct EscapeTable {
  std::uint8_t kind[256];
  constexpr EscapeTable() : kind() {
    // This pass gives bytes from 0x80 up the value 1 as well; the next loop must come after it to
    // turn them into 2. The byte 0x7f stays 0 and is copied unescaped.
    for (int c = 0; c < 256; ++c) kind[c] = c < 0x20 || c == '"' || c == '\\' ? 1 : c >= 0x80;
    for (int c = 0x80; c < 256; ++c) kind[c] = 2;
  }
};
constexpr EscapeTable kEscape;

// Copying with memcpy allows any alignment. The machine's byte order does not matter, since
// needs_escape only asks whether some byte matches.
inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Whether any of the eight bytes is below 0x20, '"' or '\\' (exact, not
// which one).
bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Subtracting 0x20 sets the high bit of a smaller byte: 0x1F becomes 0xFF, while 0x20 becomes 0.
  // Masking with ~word drops bytes that had the high bit from the start, such as 0xC3. A borrow
  // can disturb a neighbouring byte only when a real match lies below it, so the yes-or-no answer
  // stays exact.
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  // The XOR turns a byte equal to the quote or the backslash into zero, which has_zero then
  // detects.
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

// Length of the well-formed UTF-8 sequence at `p` (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const auto available = static_cast<std::size_t>(end - p);
  const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of characters below
  // 0x80.
  if (c >= 0xC2 && c <= 0xDF) return available >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The length is tested first, so a sequence cut off by the end of the text is refused without
    // reading past it.
    if (available < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (available < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Reached by stray continuation bytes, by 0xC0 and 0xC1, and by 0xF5 and above.
  return 0;
}

std::string_view escape_of(unsigned char c, char (&buffer)[6]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      buffer[0] = '\\';
      buffer[1] = 'u';
      buffer[2] = '0';
      buffer[3] = '0';
      buffer[4] = kHex[c >> 4];
      buffer[5] = kHex[c & 15];
      return std::string_view(buffer, 6);
    }
  }
}

}  // namespace bson_value

namespace {

// ---------------------------------------------------------------- reading

// How serde-style messages describe a JSON value that was found.
std::string rust_debug_string(std::string_view text) {
  std::string out = "\"";
  // The unsigned type keeps bytes from 0x80 up out of the control-character test, so UTF-8 text
  // passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Scalars are described with their value, arrays and objects by their kind alone, so a message
// does not grow with a container's content.
std::string unexpected(const boost::json::value& json) {
  switch (json.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return json.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
      return "integer `" + std::to_string(json.get_int64()) + "`";
    case boost::json::kind::uint64:
      return "integer `" + std::to_string(json.get_uint64()) + "`";
    case boost::json::kind::double_:
      return "floating point `" + bson_value::format_double(json.get_double()) + "`";
    case boost::json::kind::string:
      return "string " + rust_debug_string(json.get_string());
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "map";
}

Error invalid_type(const boost::json::value& json, std::string_view expected) {
  return fail("invalid type: " + unexpected(json) + ", expected " + std::string(expected));
}

Error missing(std::string_view name) { return fail("missing field `" + std::string(name) + "`"); }

Result<std::string> read_text(const boost::json::value& json) {
  if (!json.is_string()) return invalid_type(json, "a string");
  const auto& s = json.get_string();
  return std::string(s.data(), s.size());
}

// An integer member with serde's range and type messages.
template <typename Int>
Result<Int> read_integer(const boost::json::value& json, std::string_view expected) {
  // Builds the message for a whole number that does not fit: 256 read as u8 gives "invalid value:
  // integer `256`, expected u8".
  const auto out_of_range = [&](std::string n) {
    return fail("invalid value: integer `" + n + "`, expected " + std::string(expected));
  };
  if (json.is_int64()) {
    const std::int64_t n = json.get_int64();
    // The upper bound is compared as unsigned, so n > 0 must be tested first; a negative n would
    // otherwise turn into a huge number. For unsigned targets the minimum is 0, which refuses
    // negatives here.
    if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (n > 0 && static_cast<std::uint64_t>(n) > std::numeric_limits<Int>::max())) {
      return out_of_range(std::to_string(n));
    }
    return static_cast<Int>(n);
  }
  // Boost's parser picks uint64 for whole numbers above the int64 range, but a tree built in code
  // can hold small ones too, so the range is checked again.
  if (json.is_uint64()) {
    const std::uint64_t n = json.get_uint64();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return out_of_range(std::to_string(n));
    }
    return static_cast<Int>(n);
  }
  return invalid_type(json, expected);
}

// Recursive reader without state of its own: value() finds the tag and hands over to variant(),
// which calls value() again for the children with depth + 1. The depth travels as an argument, so
// one Reader can serve several values in a row.
class Reader {
 public:
  Result<BsonValue> value(const boost::json::value& json, int depth);

 private:
  Result<BsonValue> variant(BsonType type, const boost::json::object& object, int depth);
  Result<BsonValue> date(const boost::json::object& object);
};

// Compares exactly, so a tag in another letter case is unknown.
std::optional<BsonType> find_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kBsonTypeCount; ++i) {
    if (kTags[i] == tag) return static_cast<BsonType>(i);
  }
  return std::nullopt;
}

Result<BsonValue> Reader::value(const boost::json::value& json, int depth) {
  if (!json.is_object()) return invalid_type(json, "internally tagged enum BsonValue");
  const auto& object = json.get_object();
  // The tag is looked up by name and may stand anywhere in the object.
  const auto tag = object.find("type");
  if (tag == object.end()) return missing("type");
  if (!tag->value().is_string()) return invalid_type(tag->value(), "variant identifier");
  const auto& text = tag->value().get_string();
  const auto type = find_tag(std::string_view(text.data(), text.size()));
  // The message names the unknown tag and then lists the known ones in backquotes, in table order.
  if (!type) {
    std::string message =
        "unknown variant `" + std::string(text.data(), text.size()) + "`, expected one of ";
    for (std::size_t i = 0; i < kBsonTypeCount; ++i) {
      if (i) message += ", ";
      message += '`';
      message += kTags[i];
      message += '`';
    }
    return fail(std::move(message));
  }
  return variant(*type, object, depth);
}

// Stricter than the other variants: apart from "type" there must be exactly one member, named
// "iso" or "milliseconds", and it must be a string. An extra, unknown or absent member and a wrong
// type all give the same message. What the text says is not examined here.
Result<BsonValue> Reader::date(const boost::json::object& object) {
  const auto no_match = [] {
    return fail("data did not match any variant of untagged enum DateValue");
  };
  const boost::json::value* member = nullptr;
  std::string_view name;
  for (const auto& entry : object) {
    const std::string_view key(entry.key().data(), entry.key().size());
    if (key == "type") continue;
    // A second member is refused whatever its name, so giving both "iso" and "milliseconds" fails
    // instead of one of them winning.
    if (member || (key != "iso" && key != "milliseconds")) return no_match();
    member = &entry.value();
    // `name` views the key inside the JSON object, which outlives this call.
    name = key;
  }
  if (!member || !member->is_string()) return no_match();
  const auto& text = member->get_string();
  std::string value(text.data(), text.size());
  return BsonValue(BsonValue::Date{name == "iso" ? DateValue::iso(std::move(value))
                                                 : DateValue::milliseconds(std::move(value))});
}

Result<BsonValue> Reader::variant(BsonType type, const boost::json::object& object, int depth) {
  // The members a variant defines, in written order; others are ignored.
  const auto member = [&](std::string_view name) -> const boost::json::value* {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &it->value();
  };
  // Type errors of present members come first, in the object's order; then
  // the first missing member in table order.
  const auto two = [&](std::string_view a, std::string_view b, auto&& check_a,
                       auto&& check_b) -> Status {
    // Walking the object instead of looking the names up lets a wrong type win over an absent
    // member: {"type":"binary","base64":1} reports the integer, not the missing "subtype".
    for (const auto& entry : object) {
      const std::string_view key(entry.key().data(), entry.key().size());
      if (key == a) {
        if (auto status = check_a(entry.value()); !status) return status;
      } else if (key == b) {
        if (auto status = check_b(entry.value()); !status) return status;
      }
    }
    // The loop has already read both members if they are there, so only absence is left to report.
    if (!member(a)) return missing(a);
    if (!member(b)) return missing(b);
    return {};
  };
  const auto text_member = [&](std::string_view name) -> Result<std::string> {
    const auto* json = member(name);
    if (!json) return missing(name);
    return read_text(*json);
  };

  switch (type) {
    case BsonType::Null:
      return BsonValue(BsonValue::Null{});
    case BsonType::MinKey:
      return BsonValue(BsonValue::MinKey{});
    case BsonType::MaxKey:
      return BsonValue(BsonValue::MaxKey{});
    case BsonType::String:
    case BsonType::ObjectId:
    case BsonType::Uuid:
    case BsonType::Md5:
    case BsonType::CsUuid:
    case BsonType::Decimal128:
    // These types all carry one string under "value". Only its being a string is checked here, not
    // whether it reads as a number, an id or a digest.
    case BsonType::Long: {
      auto text = text_member("value");
      if (!text) return std::move(text).take_error();
      // The default branch stands for Long, so a type added to the outer group needs its own case
      // here or it would come out as a Long.
      switch (type) {
        case BsonType::String:
          return BsonValue(BsonValue::String{std::move(*text)});
        case BsonType::ObjectId:
          return BsonValue(BsonValue::ObjectId{std::move(*text)});
        case BsonType::Uuid:
          return BsonValue(BsonValue::Uuid{std::move(*text)});
        case BsonType::Md5:
          return BsonValue(BsonValue::Md5{std::move(*text)});
        case BsonType::CsUuid:
          return BsonValue(BsonValue::CsUuid{std::move(*text)});
        case BsonType::Decimal128:
          return BsonValue(BsonValue::Decimal128{std::move(*text)});
        default:
          return BsonValue(BsonValue::Long{std::move(*text)});
      }
    }
    // The text sits under "base64", not "value", matching what JsonWriter writes for this type.
    case BsonType::LegacyUuid: {
      auto text = text_member("base64");
      if (!text) return std::move(text).take_error();
      return BsonValue(BsonValue::LegacyUuid{std::move(*text)});
    }
    case BsonType::Boolean: {
      const auto* json = member("value");
      if (!json) return missing("value");
      if (!json->is_bool()) return invalid_type(*json, "a boolean");
      return BsonValue(BsonValue::Boolean{json->get_bool()});
    }
    case BsonType::Int32: {
      const auto* json = member("value");
      if (!json) return missing("value");
      if (json->is_double()) return invalid_type(*json, "i32");
      auto n = read_integer<std::int32_t>(*json, "i32");
      if (!n) return std::move(n).take_error();
      return BsonValue(BsonValue::Int32{*n});
    }
    case BsonType::Double: {
      const auto* json = member("value");
      if (!json) return missing("value");
      if (json->is_double()) {
        // The JSON parser turns an out-of-range literal such as 1e400 into
        // an infinity; the transport never carries one.
        if (!std::isfinite(json->get_double())) {
          return fail("Double must be finite for JSON transport");
        }
        return BsonValue(BsonValue::Double{json->get_double()});
      }
      // Whole numbers are accepted as well, so 1 and 1.0 read the same. Beyond 2^53 the conversion
      // rounds: 9007199254740993 becomes 9007199254740992.
      if (json->is_int64())
        return BsonValue(BsonValue::Double{static_cast<double>(json->get_int64())});
      if (json->is_uint64())
        return BsonValue(BsonValue::Double{static_cast<double>(json->get_uint64())});
      return invalid_type(*json, "f64");
    }
    case BsonType::Binary: {
      BsonValue::Binary binary;
      // The two checks store into `binary` while they validate, so it is complete only once
      // `status` is ok.
      auto status = two(
          "subtype", "base64",
          [&](const boost::json::value& json) -> Status {
            if (json.is_double()) return invalid_type(json, "u8");
            auto n = read_integer<std::uint8_t>(json, "u8");
            if (!n) return std::move(n).take_error();
            binary.subtype = *n;
            return {};
          },
          [&](const boost::json::value& json) -> Status {
            auto text = read_text(json);
            if (!text) return std::move(text).take_error();
            binary.base64 = std::move(*text);
            return {};
          });
      if (!status) return std::move(status).take_error();
      return BsonValue(std::move(binary));
    }
    case BsonType::Timestamp: {
      BsonValue::Timestamp timestamp;
      // Makes a check bound to one target field. It keeps a reference, so `timestamp` has to
      // outlive the call of two().
      const auto u32 = [](std::uint32_t& target) {
        return [&target](const boost::json::value& json) -> Status {
          if (json.is_double()) return invalid_type(json, "u32");
          auto n = read_integer<std::uint32_t>(json, "u32");
          if (!n) return std::move(n).take_error();
          target = *n;
          return {};
        };
      };
      auto status = two("time", "increment", u32(timestamp.time), u32(timestamp.increment));
      if (!status) return std::move(status).take_error();
      return BsonValue(std::move(timestamp));
    }
    case BsonType::Regex: {
      BsonValue::Regex regex;
      // The same pattern as for the timestamp, with string targets.
      const auto text_into = [](std::string& target) {
        return [&target](const boost::json::value& json) -> Status {
          auto text = read_text(json);
          if (!text) return std::move(text).take_error();
          target = std::move(*text);
          return {};
        };
      };
      auto status = two("pattern", "options", text_into(regex.pattern), text_into(regex.options));
      if (!status) return std::move(status).take_error();
      return BsonValue(std::move(regex));
    }
    case BsonType::Date:
      return date(object);
    case BsonType::Array: {
      const auto* json = member("values");
      if (!json) return missing("values");
      if (!json->is_array()) return invalid_type(*json, "a sequence");
      // The outermost value has depth 0, so a container is accepted up to and including depth
      // kMaxNesting. The test comes before the children are read, which bounds the recursion, and
      // an empty array beyond the limit fails too.
      if (depth > bson_value::kMaxNesting) return fail(std::string(bson_value::kTooDeep));
      BsonValue::Array array;
      array.values.reserve(json->get_array().size());
      for (const auto& element : json->get_array()) {
        // The error of a child is passed on as it is, without its position, and the elements read
        // so far are dropped.
        auto value = this->value(element, depth + 1);
        if (!value) return std::move(value).take_error();
        array.values.push_back(std::move(*value));
      }
      return BsonValue(std::move(array));
    }
    case BsonType::Object: {
      const auto* json = member("fields");
      if (!json) return missing("fields");
      if (!json->is_array()) return invalid_type(*json, "a sequence");
      if (depth > bson_value::kMaxNesting) return fail(std::string(bson_value::kTooDeep));
      // Fields form a list, not a map: their order is kept and two fields may share a name.
      BsonValue::Object result;
      result.fields.reserve(json->get_array().size());
      for (const auto& element : json->get_array()) {
        if (!element.is_object()) return invalid_type(element, "struct BsonField");
        const auto& field = element.get_object();
        // The optionals tell an absent member from an empty name or a null value. "name" and
        // "value" may come in either order, and other members are ignored.
        std::optional<std::string> name;
        std::optional<BsonValue> value;
        for (const auto& entry : field) {
          const std::string_view key(entry.key().data(), entry.key().size());
          if (key == "name") {
            auto text = read_text(entry.value());
            if (!text) return std::move(text).take_error();
            name = std::move(*text);
          } else if (key == "value") {
            // A field's value counts one level deeper than its object, the same step as an array
            // element.
            auto read = this->value(entry.value(), depth + 1);
            if (!read) return std::move(read).take_error();
            value = std::move(*read);
          }
        }
        // With both absent, as in an empty field object, "name" is the one reported.
        if (!name) return missing("name");
        if (!value) return missing("value");
        result.fields.push_back(BsonField{std::move(*name), std::move(*value)});
      }
      return BsonValue(std::move(result));
    }
  }
  // The cases above return for each tag in kTags; this ends the function for a value outside them.
  return fail("unreachable");
}

}  // namespace

std::string_view tag_name(BsonType type) { return kTags[static_cast<std::size_t>(type)]; }

Result<BsonValue> BsonValue::deserialize(const boost::json::value& json) {
  return bson_value::from_json(json);
}

// ---------------------------------------------------------------- sinks

Status StringSink::write(std::string_view piece) {
  // The limit covers the whole string, including what it held before the sink was made. With a
  // limit of 10 and 8 characters present, a piece of 3 is refused whole and nothing is appended.
  // The min keeps the subtraction from wrapping when the string is already longer than the limit.
  if (piece.size() > limit_ - std::min(limit_, out_.size())) {
    exhausted_ = true;
    return fail(refusal_);
  }
  out_.append(piece);
  return {};
}

// A null result makes JsonWriter send its text through write(), where the limit is checked piece
// by piece.
std::string* StringSink::direct_buffer() {
  return direct_ || limit_ == std::numeric_limits<std::size_t>::max() ? &out_ : nullptr;
}

// Adds up lengths without keeping the text. A refused piece is not counted, so count_ stays within
// limit_ and the next subtraction cannot wrap.
Status CountingSink::write(std::string_view piece) {
  if (piece.size() > limit_ - count_) {
    exhausted_ = true;
    return fail(std::string(refusal_));
  }
  count_ += piece.size();
  return {};
}

namespace bson_value {

// ---------------------------------------------------------------- writer

namespace {
// Free bytes kept on top of what a write needs when the string is filled directly. A limit that
// leaves less room than this rules direct writing out.
constexpr std::size_t kDirectSlack = 256;
}

JsonWriter::JsonWriter(ByteSink& sink)
    : sink_(sink), direct_(sink.direct_buffer()), direct_limit_(sink.direct_limit()) {
  // Too close to the limit, the text goes through write() from the start.
  if (direct_ && direct_->size() + kDirectSlack > direct_limit_) direct_ = nullptr;
  if (direct_) {
    direct_base_ = direct_->size();
    // The string is stretched over its whole capacity and then filled through raw pointers, so
    // while the writer is active its size says nothing about the text. finish() or the destructor
    // cuts it back to what was written.
    direct_->resize(std::max(direct_->capacity(), direct_base_ + kDirectSlack));
    begin_ = direct_->data() + direct_base_;
    cur_ = begin_;
    // Capacity may reach beyond the limit, so the writable end is capped at the limit.
    end_ = direct_->data() + std::min(direct_->size(), direct_limit_);
  } else {
    begin_ = stage_;
    cur_ = stage_;
    end_ = stage_ + sizeof stage_;
  }
}

// Covers a writer dropped before finish(): the stretched string is cut to the text written so far.
// In staging mode, text still in the stage is lost.
JsonWriter::~JsonWriter() {
  if (!finished_ && direct_) direct_->resize(direct_base_ + (cur_ - begin_));
}

// Makes room for more text. In direct mode the string grows, or the writer changes over to the
// stage for good when the limit is near; in staging mode the stage is passed to the sink and
// emptied.
void JsonWriter::flush(std::size_t wanted) {
  if (direct_) {
    const std::size_t used = static_cast<std::size_t>(cur_ - begin_);
    const std::size_t total = direct_base_ + used;
    if (total + wanted + kDirectSlack <= direct_limit_) {
      // Doubling keeps the number of reallocations low on long output. The result is capped by the
      // limit, which the test above has shown to be large enough for `wanted` plus the slack.
      direct_->resize(std::min(std::max(direct_->size() * 2, total + wanted + kDirectSlack),
                               std::max(direct_limit_, direct_->size())));
      // The resize may move the characters, so all three pointers are derived again. flushes_ is
      // left alone because the text is still in the buffer, and checked_string can still take it
      // back.
      begin_ = direct_->data() + direct_base_;
      cur_ = begin_ + used;
      end_ = direct_->data() + std::min(direct_->size(), direct_limit_);
      return;
    }
    // Near the sink's limit the rest goes through the staging area, so that
    // the sink weighs each piece as it would have.
    direct_->resize(total);
    // direct_ is not set again after this. The text so far already sits in the sink's string, so
    // it is not passed to write() a second time.
    direct_ = nullptr;
    passed_ += used;
    ++flushes_;
    begin_ = cur_ = stage_;
    end_ = stage_ + sizeof stage_;
    return;
  }
  ++flushes_;
  passed_ += static_cast<std::size_t>(cur_ - begin_);
  // After the first failure further text is discarded and that first error is kept for finish().
  // passed_ still counts the discarded text.
  if (error_.ok() && cur_ != begin_) {
    error_ = sink_.write(std::string_view(begin_, static_cast<std::size_t>(cur_ - begin_)));
  }
  cur_ = begin_;
}

// Stores a piece after making room. In direct mode flush() has grown the string by at least the
// piece's length.
void JsonWriter::raw_slow(std::string_view piece) {
  flush(piece.size());
  if (direct_) {
    std::memcpy(cur_, piece.data(), piece.size());
    cur_ += piece.size();
    return;
  }
  // A piece larger than the stage goes to the sink in one go. The order holds because flush() has
  // just emptied the stage.
  if (piece.size() > sizeof stage_) {
    passed_ += piece.size();
    if (error_.ok()) error_ = sink_.write(piece);
    return;
  }
  std::memcpy(cur_, piece.data(), piece.size());
  cur_ += piece.size();
}

// Returns the write position with at least `count` free bytes; the caller writes there and passes
// the new end to commit(). `count` must fit into the stage, because flush() can empty the stage
// but not enlarge it.
char* JsonWriter::reserve(std::size_t count) {
  if (static_cast<std::size_t>(end_ - cur_) < count) flush(count);
  return cur_;
}

// Call once, after the last write. finished_ keeps the destructor from cutting the string a second
// time.
Status JsonWriter::finish() {
  finished_ = true;
  if (direct_) {
    // Direct mode has no error to report: its text stayed within direct_limit_, and errors arise
    // only from write().
    direct_->resize(direct_base_ + static_cast<std::size_t>(cur_ - begin_));
    begin_ = cur_ = end_ = nullptr;
    return {};
  }
  flush(0);
  return error_;
}

void JsonWriter::string(std::string_view text) {
  raw('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // `run` marks the start of text that has been looked at but not yet copied, so unescaped
  // stretches go out as one piece.
  const auto* run = p;
  while (p != end) {
    // Long texts rarely need an escape: skip eight bytes at a time while none
    // of them is a control character, a quote or a backslash.
    while (end - p >= 8 && !needs_escape(load8(p))) p += 8;
    if (p == end) break;
    // Bytes from 0x80 up are stepped over without a check of the encoding; checked_string is the
    // variant that validates.
    if (kEscape.kind[*p] != 1) {
      ++p;
      continue;
    }
    // The pending run has to go out before the escape to keep the order. For a"b that means a,
    // then \", and the rest starts again at b.
    raw(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
    char buffer[6];
    raw(escape_of(*p, buffer));
    run = ++p;
  }
  raw(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
  raw('"');
}

// Steps by the length that utf8_sequence confirms, so a sequence is checked once as a whole. Empty
// text is valid.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = utf8_sequence(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

bool JsonWriter::checked_string(std::string_view text) {
  // Validate and escape in one pass; on a bad sequence roll back what this
  // string wrote when it is still in the buffer.
  const std::size_t mark = static_cast<std::size_t>(cur_ - begin_);
  // `mark` is an offset, not a pointer, because the buffer may move while it grows. A changed
  // flush count means that part of the string may have left the buffer.
  const std::uint64_t flushes = flushes_;
  raw('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  while (p != end) {
    const std::uint8_t kind = kEscape.kind[*p];
    if (kind == 0) {
      ++p;
    } else if (kind == 2) {
      const std::size_t length = utf8_sequence(p, end);
      if (length == 0) {
        // Puts the position back to before the opening quote. If text was flushed in between, it
        // cannot be recalled, and after the false result the sink may hold a partial string.
        if (flushes == flushes_) cur_ = begin_ + mark;
        return false;
      }
      p += length;
    } else {
      raw(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
      char buffer[6];
      raw(escape_of(*p, buffer));
      run = ++p;
    }
  }
  raw(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
  raw('"');
  return true;
}

void JsonWriter::integer(std::int64_t value) {
  // 24 bytes are enough for the longest 64-bit value, which takes 20 characters including the
  // sign.
  char* p = reserve(24);
  commit(std::to_chars(p, p + 24, value).ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  char* p = reserve(24);
  commit(std::to_chars(p, p + 24, value).ptr);
}

void JsonWriter::number(double value) {
  // Reserves more than the 24 characters that write_double can need, since that function does not
  // check for room.
  char* p = reserve(40);
  commit(p + write_double(p, value));
}

void JsonWriter::values(const std::vector<BsonValue>& values) {
  raw('[');
  bool first = true;
  for (const auto& element : values) {
    if (!first) raw(',');
    first = false;
    value(element);
    // Once the sink has refused, the remaining elements are not visited. The missing bracket does
    // no harm because finish() returns the error.
    if (failed()) return;
  }
  raw(']');
}

void JsonWriter::value(const BsonValue& value) {
  // `head` holds everything up to the colon of the text member, so only the text itself needs
  // escaping.
  const auto tagged_text = [this](std::string_view head, const std::string& text) {
    raw(head);
    string(text);
    raw('}');
  };
  switch (value.type()) {
    case BsonType::Null:
      raw(R"({"type":"null"})");
      return;
    case BsonType::String:
      return tagged_text(R"({"type":"string","value":)", value.get_if<BsonValue::String>()->value);
    case BsonType::Boolean:
      raw(value.get_if<BsonValue::Boolean>()->value ? R"({"type":"boolean","value":true})"
                                                    : R"({"type":"boolean","value":false})");
      return;
    case BsonType::Int32:
      raw(R"({"type":"int32","value":)");
      integer(value.get_if<BsonValue::Int32>()->value);
      raw('}');
      return;
    case BsonType::ObjectId:
      return tagged_text(R"({"type":"objectId","value":)",
                         value.get_if<BsonValue::ObjectId>()->value);
    case BsonType::Uuid:
      return tagged_text(R"({"type":"uuid","value":)", value.get_if<BsonValue::Uuid>()->value);
    case BsonType::Md5:
      return tagged_text(R"({"type":"md5","value":)", value.get_if<BsonValue::Md5>()->value);
    case BsonType::CsUuid:
      return tagged_text(R"({"type":"csUuid","value":)", value.get_if<BsonValue::CsUuid>()->value);
    case BsonType::LegacyUuid:
      return tagged_text(R"({"type":"legacyUuid","base64":)",
                         value.get_if<BsonValue::LegacyUuid>()->base64);
    case BsonType::Binary: {
      const auto& binary = *value.get_if<BsonValue::Binary>();
      raw(R"({"type":"binary","subtype":)");
      integer(binary.subtype);
      raw(R"(,"base64":)");
      string(binary.base64);
      raw('}');
      return;
    }
    // The member name carries the form of the date, which is how Reader::date tells the two apart.
    case BsonType::Date: {
      const auto& date = value.get_if<BsonValue::Date>()->value;
      return tagged_text(
          date.is_iso() ? R"({"type":"date","iso":)" : R"({"type":"date","milliseconds":)",
          date.text);
    }
    case BsonType::Decimal128:
      return tagged_text(R"({"type":"decimal128","value":)",
                         value.get_if<BsonValue::Decimal128>()->value);
    // Written as a string, so parsers that hold numbers as doubles do not round it:
    // 9007199254740993 stays intact.
    case BsonType::Long:
      return tagged_text(R"({"type":"long","value":)", value.get_if<BsonValue::Long>()->value);
    case BsonType::Double:
      raw(R"({"type":"double","value":)");
      number(value.get_if<BsonValue::Double>()->value);
      raw('}');
      return;
    case BsonType::Timestamp: {
      const auto& timestamp = *value.get_if<BsonValue::Timestamp>();
      raw(R"({"type":"timestamp","time":)");
      unsigned_integer(timestamp.time);
      raw(R"(,"increment":)");
      unsigned_integer(timestamp.increment);
      raw('}');
      return;
    }
    case BsonType::Regex: {
      const auto& regex = *value.get_if<BsonValue::Regex>();
      raw(R"({"type":"regex","pattern":)");
      string(regex.pattern);
      raw(R"(,"options":)");
      string(regex.options);
      raw('}');
      return;
    }
    case BsonType::MinKey:
      raw(R"({"type":"minKey"})");
      return;
    case BsonType::MaxKey:
      raw(R"({"type":"maxKey"})");
      return;
    case BsonType::Array:
      raw(R"({"type":"array","values":)");
      // values() writes the brackets itself, unlike the object case below, whose head and tail
      // strings contain them.
      values(value.get_if<BsonValue::Array>()->values);
      raw('}');
      return;
    case BsonType::Object: {
      raw(R"({"type":"object","fields":[)");
      bool first = true;
      for (const auto& field : value.get_if<BsonValue::Object>()->fields) {
        // The first field gets no comma, so an object without fields comes out as "fields":[].
        raw(first ? R"({"name":)" : R"(,{"name":)");
        first = false;
        string(field.name);
        raw(R"(,"value":)");
        this->value(field.value);
        raw('}');
        // As in values(), stops the walk after a refusal.
        if (failed()) return;
      }
      raw("]}");
      return;
    }
  }
}

// ---------------------------------------------------------------- API

Result<BsonValue> from_json(const boost::json::value& json) { return Reader().value(json, 0); }

Result<std::vector<BsonValue>> list_from_json(const boost::json::value& json) {
  if (!json.is_array()) return invalid_type(json, "a sequence");
  std::vector<BsonValue> values;
  values.reserve(json.get_array().size());
  Reader reader;
  for (const auto& element : json.get_array()) {
    // Each element starts at depth 0, so the surrounding list does not count towards the nesting
    // limit. The first bad element fails the whole list.
    auto value = reader.value(element, 0);
    if (!value) return std::move(value).take_error();
    values.push_back(std::move(*value));
  }
  return values;
}

Result<std::optional<BsonValue>> optional_from_json(const boost::json::value* json) {
  // An absent member and a JSON null both mean no value. A BSON null is the object {"type":"null"}
  // and gives an optional that holds a Null.
  if (!json || json->is_null()) return std::optional<BsonValue>();
  auto value = from_json(*json);
  if (!value) return std::move(value).take_error();
  return std::optional<BsonValue>(std::move(*value));
}

Result<BsonValue> from_json_text(std::string_view text) {
  boost::json::parse_options options;
  // The parser counts JSON levels, and one BSON level uses several: an array takes two, its object
  // and "values", and an object takes three, its object, "fields" and the field. The parse depth
  // must therefore be about three times kMaxNesting for the reader's own message to appear.
  // Boost's default of 32 would end after about ten nested objects.
  options.max_depth = kJsonParseDepth;
  boost::system::error_code error;
  // The parsed tree lives only while it is read: one arena for all of it.
  boost::json::monotonic_resource arena;
  // The tree must not outlive the arena it is allocated from, so `json` is declared after it and
  // destroyed first. The texts are copied into the BsonValue, so the result does not depend on
  // either.
  boost::json::value json = boost::json::parse(text, error, &arena, options);
  if (error) return fail("invalid JSON: " + error.message());
  return from_json(json);
}

Status write_json(const BsonValue& value, ByteSink& sink) {
  JsonWriter writer(sink);
  writer.value(value);
  // finish() hands over what is still staged and returns the first refusal, if there was one.
  return writer.finish();
}

Status write_json_list(const std::vector<BsonValue>& values, ByteSink& sink) {
  JsonWriter writer(sink);
  writer.values(values);
  return writer.finish();
}

std::string to_json(const BsonValue& value) {
  std::string out;
  // No limit is passed to the sink here, and the status is dropped.
  StringSink sink(out);
  (void)write_json(value, sink);
  return out;
}

std::string list_to_json(const std::vector<BsonValue>& values) {
  std::string out;
  StringSink sink(out);
  (void)write_json_list(values, sink);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  // The text goes after what `out` already holds. `out` must not be read or changed until finish()
  // has cut it to its real length.
  StringSink sink(out);
  JsonWriter writer(sink);
  writer.string(text);
  (void)writer.finish();
}

void append_double(std::string& out, double value) {
  char buffer[40];
  // write_double has filled the buffer before append starts, since arguments are evaluated before
  // the call.
  out.append(buffer, write_double(buffer, value));
}

// Also serves the error messages of unexpected(), where an infinity or NaN comes out as a word.
std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

}  // namespace bson_value
}  // namespace velnor
