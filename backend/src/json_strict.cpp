/*
 * Runs JSON text through a streaming parser, building no values, to find a member name repeated
 * within one object. An opening object pushes an empty name set, a finished name goes into the top
 * set, and the closing brace pops it. A repeat stops the parse; the name and the parser's error
 * both go back to the caller.
 */
#include "json_strict.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <set>
#include <vector>

namespace velnor::json_strict {

namespace json = boost::json;

namespace {

class MemberScan {
 public:
  // The parser requires these limits of its handler; the largest size_t value lifts them.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  std::optional<std::string> duplicate;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    keys_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    keys_.pop_back();
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  // In {"a":1,"a":2} the second insert fails and stops the scan; {"a":{"a":1}} passes, because the
  // inner object has its own set.
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    key_.append(s.data(), s.size());
    const bool fresh = keys_.back().insert(key_).second;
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

 private:
  std::vector<std::set<std::string>> keys_;
  std::string key_;
};

}  // namespace

Scan scan_members(std::string_view text) {
  json::basic_parser<MemberScan> parser{json::parse_options{}};
  Scan scan;
  // False says that no more text follows, so a truncated document is an error rather than a pause.
  parser.write_some(false, text.data(), text.size(), scan.error);
  scan.duplicate = parser.handler().duplicate;
  return scan;
}

}  // namespace velnor::json_strict
