// Strict reading of JSON: a parsed object keeps only one of two members with
// the same name, so stored files are scanned once for that first; and the
// wording of a refused member, shared by stored files and command arguments.
#pragma once

#include <boost/json/error.hpp>
#include <boost/json/fwd.hpp>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace velnor::json_strict {

struct Scan {
  // The first member name given twice within one object, at any depth.
  std::optional<std::string> duplicate;
  // Set when the text is not JSON (or scanning stopped at the duplicate).
  boost::json::error_code error;
  // One complete value and nothing after it.
  bool whole = false;
};

// Scans texts for repeated member names, nesting bounded as the parse that
// follows bounds it. Kept and reused, it allocates only for a text deeper or
// wider than any before it.
class MemberScanner {
 public:
  explicit MemberScanner(std::size_t max_depth = 32);
  ~MemberScanner();
  MemberScanner(const MemberScanner&) = delete;
  MemberScanner& operator=(const MemberScanner&) = delete;

  Scan scan(std::string_view text);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

Scan scan_members(std::string_view text, std::size_t max_depth = 32);

// Why `value` does not fit `expected`: "invalid type: string \"x\", expected u32".
std::string type_mismatch(const boost::json::value& value, std::string_view expected);
// "unknown field `k`, expected `a` or `b`" (or "one of" for three and more).
std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> known);
// "unknown variant `w`, expected `a` or `b`", the same way.
std::string unknown_variant(std::string_view word, std::initializer_list<std::string_view> known);
// "missing field `k`".
std::string missing_field(std::string_view key);

// A string member; a null one as nothing; a list of strings.
Result<std::string> read_text(const boost::json::value& value);
Result<std::optional<std::string>> read_optional_text(const boost::json::value& value);
Result<std::vector<std::string>> read_text_list(const boost::json::value& value);

}  // namespace velnor::json_strict
