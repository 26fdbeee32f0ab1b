// Strict reading of stored JSON files: a parsed object keeps only one of two
// members with the same name, so files are scanned once for that first.
#pragma once

#include <boost/json/error.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::json_strict {

struct Scan {
  // The first member name given twice within one object, at any depth.
  std::optional<std::string> duplicate;
  // Set when the text is not JSON (or scanning stopped at the duplicate).
  boost::json::error_code error;
};

Scan scan_members(std::string_view text);

}  // namespace velnor::json_strict
