/*
 * Turns a failed aggregation into a structured diagnostic and carries it through plain error text.
 * Diagnostic::driver sorts the driver's error into a category and trims the texts, and encode
 * writes the result as JSON behind a marker. QueryFailure::from looks for that marker and has
 * from_json check the rest; text that does not pass stays an ordinary message. Both directions
 * share one table of category names.
 */
#include "db/aggregation_diagnostics.hpp"

#include <boost/json.hpp>
#include <set>

#include "db/bson_value.hpp"

namespace velnor {

namespace {

// Must keep the order of DiagnosticCategory: category_name indexes it by the enum's value, and
// from_json casts a matching index back to the enum.
constexpr std::string_view kCategoryNames[] = {
    "permission", "authentication", "timeout", "expression", "unsupported",
    "resource",   "namespace",      "session", "connection", "server"};

// Length of the well-formed UTF-8 sequence at text[at], or 0.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below
  // without this cast.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(at);
  if (c < 0x80) return 1;
  // The lead byte only proposes a length: 0xE2 gives 3, a continuation byte such as 0x82 gives 0.
  // valid_utf8 then judges the whole sequence, after the bounds check has ruled out one cut off by
  // the end of the text.
  std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  return bson_value::valid_utf8(text.substr(at, length)) ? length : 0;
}

// Gives nothing for a null reply, a missing key or a value that is not a string, so callers can
// fall back with value_or.
std::optional<std::string> reply_string(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (reply == nullptr || !bson_iter_init_find(&it, reply, key) || !BSON_ITER_HOLDS_UTF8(&it)) {
    return std::nullopt;
  }
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return std::string(text, length);
}

// Accepts the code in any of three numeric types, so a double 13.0 reads as 13. A value outside 32
// bits counts as absent instead of being narrowed to a different code.
std::optional<std::int32_t> reply_code(const bson_t* reply) {
  bson_iter_t it;
  if (reply == nullptr || !bson_iter_init_find(&it, reply, "code")) return std::nullopt;
  if (BSON_ITER_HOLDS_INT32(&it)) return bson_iter_int32(&it);
  if (BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_DOUBLE(&it)) {
    const std::int64_t code = bson_iter_as_int64(&it);
    if (code >= INT32_MIN && code <= INT32_MAX) return static_cast<std::int32_t>(code);
  }
  return std::nullopt;
}

// Name resolution, socket and TLS failures, a cleared pool and server
// selection all surface as stream or server-selection errors.
bool is_connection_failure(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_STREAM || error.domain == MONGOC_ERROR_SERVER_SELECTION ||
         (error.domain == MONGOC_ERROR_CLIENT &&
          (error.code == MONGOC_ERROR_CLIENT_NOT_READY ||
           error.code == MONGOC_ERROR_CLIENT_NO_ACCEPTABLE_PEER));
}

bool is_server_command_error(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_QUERY;
}

// Reports duplicate member names of the outermost object of valid JSON text.
bool has_duplicate_top_level_members(std::string_view json) {
  // Boost.JSON keeps the last of two equal names without an error, so duplicates can only be found
  // in the text itself. The scan relies on the text having parsed already: the string loop below
  // has no bounds check and trusts the closing quote.
  std::set<std::string> names;
  int depth = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      const std::size_t start = i;
      for (++i; json[i] != '"'; ++i) {
        // Steps over the escaped character, so \" does not end the string. Braces inside strings
        // never reach the depth count for the same reason: the loop consumes them.
        if (json[i] == '\\') ++i;
      }
      if (depth != 1) continue;
      std::size_t next = i + 1;
      while (next < json.size() && (json[next] == ' ' || json[next] == '\t' || json[next] == '\n' ||
                                    json[next] == '\r')) {
        ++next;
      }
      // A string at this depth without a colon after it is a member's value, not a name.
      if (next >= json.size() || json[next] != ':') continue;
      boost::system::error_code error;
      auto key = boost::json::parse(json.substr(start, i + 1 - start), error);
      if (error || !key.is_string()) return true;
      if (!names.emplace(key.get_string().c_str(), key.get_string().size()).second) return true;
    }
  }
  return false;
}

}  // namespace

std::string_view category_name(DiagnosticCategory category) {
  return kCategoryNames[static_cast<std::size_t>(category)];
}

// Codes not listed here fall back to Server, so an unfamiliar code still gets a category. The
// number itself is kept beside it by Diagnostic::driver.
DiagnosticCategory category_of_code(std::int32_t code) {
  switch (code) {
    case 13:
      return DiagnosticCategory::Permission;
    case 18:
      return DiagnosticCategory::Authentication;
    case 50:
    case 262:
      return DiagnosticCategory::Timeout;
    case 2:
    case 9:
    case 14:
    case 72:
    case 241:
    case 15999:
    case 16020:
    case 16554:
    case 16555:
    case 16608:
    case 17124:
    case 40234:
      return DiagnosticCategory::Expression;
    case 168:
    case 323:
    case 40324:
      return DiagnosticCategory::Unsupported;
    case 292:
    case 16819:
    case 16820:
      return DiagnosticCategory::Resource;
    case 26:
      return DiagnosticCategory::Namespace;
    case 43:
    case 175:
    case 237:
      return DiagnosticCategory::Session;
    case 6:
    case 7:
    case 89:
    case 91:
    case 189:
    case 9001:
    case 10107:
    case 11600:
    case 11601:
    case 11602:
      return DiagnosticCategory::Connection;
    default:
      return DiagnosticCategory::Server;
  }
}

namespace aggregation_diagnostics {

// The limit counts code points, not bytes: "héllo" cut to 2 gives "hé", three bytes long. Each
// invalid byte becomes one replacement character and uses up one place, so the result is valid
// UTF-8 whatever the input.
std::string cut_characters(std::string_view text, std::size_t limit, bool* cut) {
  std::string out;
  out.reserve(std::min(text.size(), limit * 4));
  std::size_t characters = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (characters == limit) break;
    const std::size_t length = sequence_length(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
    ++characters;
  }
  // Text of exactly `limit` characters has been read to its end here and is not reported as cut.
  if (cut) *cut = at < text.size();
  return out;
}

}  // namespace aggregation_diagnostics

// The first matching test decides, so an authentication error is never reported as a connection or
// server one. Only the server branch passes on text from the reply or the driver; the others use
// fixed messages and set no code.
Diagnostic Diagnostic::driver(const bson_error_t& error, const bson_t* reply,
                              const std::vector<std::string>& stages, std::string_view phase) {
  Diagnostic diagnostic;
  if (driver::Error::authentication(error.domain, error.code)) {
    diagnostic.category = DiagnosticCategory::Authentication;
    diagnostic.message = kAuthenticationMessage;
  } else if (is_connection_failure(error)) {
    diagnostic.category = DiagnosticCategory::Connection;
    diagnostic.message = kConnectionMessage;
  } else if (is_server_command_error(error)) {
    // The reply's own code wins; the driver's copy serves when there is no reply or no usable code
    // in it.
    const std::int32_t code = reply_code(reply).value_or(static_cast<std::int32_t>(error.code));
    diagnostic.code = code;
    diagnostic.category = category_of_code(code);
    // A reply without codeName gives an empty name here, not an absent one, so to_json still
    // writes the member.
    diagnostic.code_name = aggregation_diagnostics::cut_characters(
        reply_string(reply, "codeName").value_or(""), kMaxName);
    // errmsg is preferred because error.message is a fixed-size buffer that can hold only the
    // start of a long text.
    const std::string message = reply_string(reply, "errmsg").value_or(error.message);
    diagnostic.message = aggregation_diagnostics::cut_characters(message, kMaxMessage,
                                                                 &diagnostic.message_truncated);
  } else {
    diagnostic.category = DiagnosticCategory::Server;
    diagnostic.message = kDriverMessage;
  }
  // Both the number of stage names and the length of each are bounded, since they come from the
  // caller's pipeline.
  const std::size_t kept = std::min(stages.size(), kMaxStages);
  diagnostic.stages.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    diagnostic.stages.push_back(aggregation_diagnostics::cut_characters(stages[i], kMaxName));
  }
  diagnostic.phase = std::string(phase);
  return diagnostic;
}

// Category names come from the fixed table and go in unescaped; the other strings pass through
// append_json_string. An absent code or codeName is left out, not written as null.
std::string Diagnostic::to_json() const {
  std::string out;
  out.reserve(128);
  out += R"({"kind":"aggregation","category":")";
  out += category_name(category);
  out += '"';
  if (code) {
    out += R"(,"code":)";
    out += std::to_string(*code);
  }
  if (code_name) {
    out += R"(,"codeName":)";
    bson_value::append_json_string(out, *code_name);
  }
  out += R"(,"message":)";
  bson_value::append_json_string(out, message);
  out += message_truncated ? R"(,"messageTruncated":true)" : R"(,"messageTruncated":false)";
  out += R"(,"stages":[)";
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (i) out += ',';
    bson_value::append_json_string(out, stages[i]);
  }
  out += R"(],"phase":)";
  bson_value::append_json_string(out, phase);
  out += '}';
  return out;
}

std::string Diagnostic::encode() const { return std::string(kDiagnosticFrame) + to_json(); }

// Only code and codeName are optional, and null counts as absent for them. A missing member or
// wrong type elsewhere rejects the whole text, while unknown members are ignored.
Result<Diagnostic> Diagnostic::from_json(std::string_view json) {
  const auto bad = [] { return fail("invalid aggregation diagnostic"); };
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(json, error);
  if (error || !value.is_object()) return bad();
  if (has_duplicate_top_level_members(json)) return bad();
  const auto& object = value.get_object();
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* member = object.if_contains(key);
    if (!member || !member->is_string()) return std::nullopt;
    return std::string(member->get_string().c_str(), member->get_string().size());
  };

  Diagnostic diagnostic;
  // A missing or non-string kind gives nullopt, which also differs from the literal and is
  // refused.
  if (text("kind") != "aggregation") return bad();
  const auto category = text("category");
  if (!category) return bad();
  bool known = false;
  for (std::size_t i = 0; i < std::size(kCategoryNames); ++i) {
    if (*category == kCategoryNames[i]) {
      diagnostic.category = static_cast<DiagnosticCategory>(i);
      known = true;
    }
  }
  if (!known) return bad();

  if (const auto* code = object.if_contains("code"); code && !code->is_null()) {
    // 2147483647 is the largest code accepted; 2147483648, or a fraction such as 13.5, rejects the
    // whole diagnostic.
    if (code->is_int64() && code->get_int64() >= INT32_MIN && code->get_int64() <= INT32_MAX) {
      diagnostic.code = static_cast<std::int32_t>(code->get_int64());
    } else if (code->is_uint64() && code->get_uint64() <= INT32_MAX) {
      diagnostic.code = static_cast<std::int32_t>(code->get_uint64());
    } else {
      return bad();
    }
  }
  if (const auto* name = object.if_contains("codeName"); name && !name->is_null()) {
    if (!name->is_string()) return bad();
    diagnostic.code_name = std::string(name->get_string().c_str(), name->get_string().size());
  }
  auto message = text("message");
  if (!message) return bad();
  diagnostic.message = std::move(*message);
  const auto* truncated = object.if_contains("messageTruncated");
  if (!truncated || !truncated->is_bool()) return bad();
  diagnostic.message_truncated = truncated->get_bool();
  const auto* stages = object.if_contains("stages");
  if (!stages || !stages->is_array()) return bad();
  for (const auto& stage : stages->get_array()) {
    if (!stage.is_string()) return bad();
    diagnostic.stages.emplace_back(stage.get_string().c_str(), stage.get_string().size());
  }
  auto phase = text("phase");
  if (!phase) return bad();
  diagnostic.phase = std::move(*phase);
  return diagnostic;
}

// Marked text whose JSON is refused is kept whole, marker included, as a plain message. `text` is
// moved only at the end, because the parse works on a view into it.
QueryFailure QueryFailure::from(std::string text) {
  if (text.size() >= kDiagnosticFrame.size() &&
      std::string_view(text).substr(0, kDiagnosticFrame.size()) == kDiagnosticFrame) {
    auto diagnostic = Diagnostic::from_json(std::string_view(text).substr(kDiagnosticFrame.size()));
    if (diagnostic) return QueryFailure{std::move(*diagnostic)};
  }
  return QueryFailure{std::move(text)};
}

// Gives a JSON object for a diagnostic and a JSON string for plain text, so a reader can tell them
// apart by type.
std::string QueryFailure::to_json() const {
  if (const auto* diagnostic = std::get_if<Diagnostic>(&failure)) return diagnostic->to_json();
  std::string out;
  bson_value::append_json_string(out, std::get<std::string>(failure));
  return out;
}

}  // namespace velnor
