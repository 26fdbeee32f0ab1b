/*
 * Checks JSON text for repeated member names and words the errors for values that do not fit. A
 * scan drives Boost.JSON's event parser over the text without building a value, and the handler
 * compares each name with those already seen in its object. The second half works on parsed
 * values: the readers return either the converted content or an error phrased by type_mismatch.
 * The scanner keeps state between calls, which each scan resets before it starts.
 */
#include "json_strict.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <memory>
#include <unordered_set>
#include <vector>

namespace velnor::json_strict {

namespace json = boost::json;

namespace {

// Boost.JSON's parser sees every member name, which a parsed object does not
// keep: a repeated one within an object stops the scan. The key sets of each
// depth are kept between texts, so a reused scanner allocates only for a text
// deeper or wider than any before it.
class MemberScan {
 public:
  // The parser requires these limits from its handler; the largest size_t leaves sizes unbounded,
  // so only nesting depth is limited.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  std::optional<std::string> duplicate;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  // Only objects count towards depth_, so the innermost open one owns levels_[depth_ - 1].
  // Clearing on entry keeps siblings apart: in [{"a":1},{"a":2}] both objects use levels_[0], and
  // the second "a" is still fresh.
  bool on_object_begin(json::error_code&) {
    if (depth_ == levels_.size()) levels_.emplace_back();
    levels_[depth_++].clear();
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  // The parser may hand over a name in pieces, for instance around an escape. They collect in key_
  // until on_key brings the last one.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    key_.append(s.data(), s.size());
    const bool fresh = levels_[depth_ - 1].insert(key_).second;
    if (!fresh) {
      duplicate = key_;
      ec = json::error::syntax;
    }
    key_.clear();
    return fresh;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // A text that stopped midway leaves objects open and perhaps half a name in key_; both would
  // distort the next scan. levels_ stays, as each set is cleared when its object begins.
  void reset() {
    duplicate.reset();
    depth_ = 0;
    key_.clear();
  }

 private:
  std::vector<std::unordered_set<std::string>> levels_;
  std::size_t depth_ = 0;
  std::string key_;
};

json::parse_options depth_options(std::size_t max_depth) {
  json::parse_options options;
  options.max_depth = max_depth;
  return options;
}

}  // namespace

struct MemberScanner::Parser {
  explicit Parser(std::size_t max_depth) : parser(depth_options(max_depth)) {}
  json::basic_parser<MemberScan> parser;
};

MemberScanner::MemberScanner(std::size_t max_depth)
    : parser_(std::make_unique<Parser>(max_depth)) {}
// Defined here because unique_ptr needs the complete Parser to delete it.
MemberScanner::~MemberScanner() = default;

Scan MemberScanner::scan(std::string_view text) {
  auto& parser = parser_->parser;
  parser.reset();
  // Resetting the parser does not reset its handler, so that is done separately.
  parser.handler().reset();
  Scan scan;
  // The false says that no more text follows, so a truncated value is an error. Text after a
  // complete value is not: `{} x` leaves error clear, but used falls short of 4 and whole stays
  // false.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), scan.error);
  scan.duplicate = parser.handler().duplicate;
  scan.whole = !scan.error && parser.done() && used == text.size();
  return scan;
}

Scan scan_members(std::string_view text, std::size_t max_depth) {
  return MemberScanner(max_depth).scan(text);
}

std::string type_mismatch(const json::value& value, std::string_view expected) {
  std::string found;
  switch (value.kind()) {
    case json::kind::null:
      found = "null";
      break;
    case json::kind::bool_:
      found = std::string("boolean `") + (value.get_bool() ? "true" : "false") + "`";
      break;
    case json::kind::int64:
      found = "integer `" + std::to_string(value.get_int64()) + "`";
      break;
    case json::kind::uint64:
      found = "integer `" + std::to_string(value.get_uint64()) + "`";
      break;
    case json::kind::double_:
      found = fmt::format("floating point `{}`", value.get_double());
      break;
    case json::kind::string:
      // Serializing adds the quotes and escapes the content, so a line break in the value cannot
      // split the message.
      found = "string " + json::serialize(value);
      break;
    case json::kind::array:
      found = "sequence";
      break;
    case json::kind::object:
      found = "map";
      break;
  }
  return "invalid type: " + found + ", expected " + std::string(expected);
}

namespace {

// "`a` or `b`", or "one of `a`, `b`, `c`".
std::string expected_names(std::initializer_list<std::string_view> known) {
  // A single name comes out alone, as "`a`", with neither "one of" nor a separator.
  std::string text = known.size() > 2 ? "one of " : "";
  std::size_t at = 0;
  for (auto name : known) {
    if (at > 0) text += known.size() == 2 ? " or " : ", ";
    text.append("`").append(name).append("`");
    ++at;
  }
  return text;
}

}  // namespace

std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> known) {
  return "unknown field `" + std::string(key) + "`, expected " + expected_names(known);
}

std::string unknown_variant(std::string_view word, std::initializer_list<std::string_view> known) {
  return "unknown variant `" + std::string(word) + "`, expected " + expected_names(known);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

// Nothing is converted: the number 5 gives "invalid type: integer `5`, expected a string".
Result<std::string> read_text(const json::value& value) {
  if (!value.is_string()) return fail(type_mismatch(value, "a string"));
  return std::string(value.get_string());
}

Result<std::optional<std::string>> read_optional_text(const json::value& value) {
  // Success holding an empty optional, so callers must test the Result and then the optional.
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_text(value);
  if (!text) return std::move(text).take_error();
  return std::optional<std::string>(std::move(*text));
}

// The first item that is not a string, null included, fails the whole list; an empty array gives
// an empty list.
Result<std::vector<std::string>> read_text_list(const json::value& value) {
  if (!value.is_array()) return fail(type_mismatch(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.get_array().size());
  for (const auto& item : value.get_array()) {
    auto text = read_text(item);
    if (!text) return std::move(text).take_error();
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace velnor::json_strict
