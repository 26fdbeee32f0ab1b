// Structured diagnostics of failed aggregation reads: built from a driver
// error, framed as text so that it can travel through the query-session code
// like any error text, and read back at the command boundary.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/driver.hpp"
#include "result.hpp"

namespace velnor {

inline constexpr std::string_view kDiagnosticFrame = "velnor:aggregation-diagnostic:v1:";

enum class DiagnosticCategory : std::uint8_t {
  Permission,
  Authentication,
  Timeout,
  Expression,
  Unsupported,
  Resource,
  Namespace,
  Session,
  Connection,
  Server,
};

std::string_view category_name(DiagnosticCategory category);
// The category of a server error code ("server" for any code not listed).
DiagnosticCategory category_of_code(std::int32_t code);

struct Diagnostic {
  static constexpr std::size_t kMaxMessage = 2000;
  static constexpr std::size_t kMaxStages = 1000;
  static constexpr std::size_t kMaxName = 128;

  static constexpr std::string_view kAuthenticationMessage =
      "MongoDB authentication failed. Check the saved connection credentials and authentication "
      "settings.";
  static constexpr std::string_view kConnectionMessage =
      "The connection to MongoDB failed while reading aggregation results.";
  static constexpr std::string_view kDriverMessage =
      "The MongoDB driver could not complete this aggregation read.";

  // The kind is always "aggregation".
  DiagnosticCategory category = DiagnosticCategory::Server;
  std::optional<std::int32_t> code;
  std::optional<std::string> code_name;
  std::string message;
  bool message_truncated = false;
  std::vector<std::string> stages;
  std::string phase;

  // Classifies a libmongoc error (error API v2). `reply` is the server's
  // reply document when the driver gave one (mongoc_cursor_error_document),
  // else null. Never fails.
  static Diagnostic driver(const bson_error_t& error, const bson_t* reply,
                           const std::vector<std::string>& stages, std::string_view phase);

  // The compact JSON object, members in declared order.
  std::string to_json() const;
  // The framed text: kDiagnosticFrame + to_json().
  std::string encode() const;
  // Strict reading of the JSON object: required members, no member twice,
  // only white space after it.
  static Result<Diagnostic> from_json(std::string_view json);

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// The error of start_aggregation and next_query_batch: a diagnostic or a
// plain message.
struct QueryFailure {
  std::variant<Diagnostic, std::string> failure;

  // A framed text that reads back becomes its diagnostic; any other text,
  // prefix and all, stays a plain message.
  static QueryFailure from(std::string text);
  const Diagnostic* diagnostic() const { return std::get_if<Diagnostic>(&failure); }
  // The JSON object of a diagnostic or the JSON string of a message.
  std::string to_json() const;
};

// The cursor a query session holds, with the stage names a failed batch
// reports. Destroying the cursor talks to the server: its handle moves that
// to a driver thread.
struct SessionCursor {
  driver::CursorPtr cursor;
  std::vector<std::string> stages;
};

namespace aggregation_diagnostics {

// The first `limit` Unicode scalar values of `text` (invalid UTF-8 is
// replaced by U+FFFD first); `cut` tells whether anything was dropped.
std::string cut_characters(std::string_view text, std::size_t limit, bool* cut = nullptr);

}  // namespace aggregation_diagnostics

}  // namespace velnor
