#include "db/write_outcome.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <iterator>

#include "db/write_outcome_many.hpp"
#include "db/write_refusal.hpp"

namespace velnor {

namespace json = boost::json;

std::string_view WriteOutcome::word() const {
  switch (state) {
    case State::Applied:
      return "applied";
    case State::Rejected:
      return "rejected";
    case State::Conflict:
      return "conflict";
    case State::Unknown:
      return "unknown";
    case State::Blocked:
      return "blocked";
    case State::NotSent:
      return "not_sent";
    case State::Partial:
      return "partial";
  }
  return "unknown";
}

WriteOutcome WriteOutcome::blocked(std::string_view refusal) {
  return {State::Blocked, std::nullopt, {}, write_policy::reason(refusal)};
}

std::string WriteOutcome::to_json(json::object extra) const {
  json::object out;
  out["status"] = word();
  add_fields(out);
  for (auto& member : extra) out[member.key()] = std::move(member.value());
  return json::serialize(out);
}

void WriteOutcome::add_fields(json::object& out) const {
  if (code) {
    out["code"] = *code;
    out["codeName"] = code_name;
  }
  if (!message.empty()) out["message"] = message;
}

namespace write_outcome {

namespace {

struct Named {
  std::int32_t code;
  const char* name;
};

// Definite refusals, in two lists kept beside the uncertain codes below: a
// code belongs to at most one of the three, and one on none is unknown.
//
// Refused before anything ran: codes a server answers while it reads the
// command, checks who asks, finds the command, the namespace or the index it
// names, or plans the work, all before it touches the first document. These
// prove that nothing ran however many documents the write covers.
constexpr Named kRefusedBeforeRunning[] = {
    {9, "FailedToParse"},
    {11, "UserNotFound"},
    {13, "Unauthorized"},
    {26, "NamespaceNotFound"},
    {27, "IndexNotFound"},
    {31, "RoleNotFound"},
    {59, "CommandNotFound"},
    {72, "InvalidOptions"},
    {73, "InvalidNamespace"},
    {115, "CommandNotSupported"},
    {166, "CommandNotSupportedOnView"},
    {168, "InvalidPipelineOperator"},
    {173, "ViewPipelineMaxSizeExceeded"},
    {174, "ViewDepthLimitExceeded"},
    {238, "NotImplemented"},
    {40324, "Location40324"},
    {51002, "Location51002"},
    {51003, "Location51003"},
};

// Refused at one document or one step: a server raises these while it works
// through the documents (a key already taken, a validator, a value of the
// wrong type, a field that may not change) or on a general rule checked at
// many points. They prove nothing ran only of a change of one document or
// one step; in a write over many documents the server may have changed
// others before it stopped.
constexpr Named kRefusedWhileRunning[] = {
    {2, "BadValue"},
    {14, "TypeMismatch"},
    {20, "IllegalOperation"},
    {52, "DollarPrefixedFieldName"},
    {53, "InvalidIdField"},
    {66, "ImmutableField"},
    {67, "CannotCreateIndex"},
    {85, "IndexOptionsConflict"},
    {86, "IndexKeySpecsConflict"},
    {121, "DocumentValidationFailure"},
    {197, "InvalidIndexSpecificationOption"},
    {11000, "DuplicateKey"},
    {11001, "DuplicateKeyValue"},
};

constexpr Named kUncertain[] = {
    {6, "HostUnreachable"},
    {7, "HostNotFound"},
    {50, "MaxTimeMSExpired"},
    {64, "WriteConcernFailed"},
    {89, "NetworkTimeout"},
    {91, "ShutdownInProgress"},
    {100, "UnsatisfiableWriteConcern"},
    {189, "PrimarySteppedDown"},
    {262, "ExceededTimeLimit"},
    {9001, "SocketException"},
    {10107, "NotWritablePrimary"},
    {11600, "InterruptedAtShutdown"},
    {11601, "Interrupted"},
    {11602, "InterruptedDueToReplStateChange"},
    {13435, "NotPrimaryNoSecondaryOk"},
    {13436, "NotPrimaryOrSecondary"},
};

constexpr Named kOthers[] = {
    {48, "NamespaceExists"},
};

template <std::size_t N>
const Named* find(const Named (&list)[N], std::int64_t code) {
  const auto* found = std::find_if(std::begin(list), std::end(list),
                                   [&](const Named& n) { return n.code == code; });
  return found == std::end(list) ? nullptr : found;
}

std::optional<std::string> text_member(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return std::string(text, length);
}

std::optional<std::int32_t> int_member(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_NUMBER(&it)) return std::nullopt;
  return static_cast<std::int32_t>(bson_iter_as_int64(&it));
}

// The reply's writeConcernError, when there is one.
std::optional<driver::Document> write_concern_error(const bson_t& reply) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply, "writeConcernError")) return std::nullopt;
  driver::Document out;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    std::uint32_t size = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&it, &size, &data);
    bson_t inner;
    if (bson_init_static(&inner, data, size)) out = driver::Document(inner);
  }
  return out;
}

WriteOutcome unknown_from_concern(const driver::Document& concern) {
  WriteOutcome out = WriteOutcome::unknown();
  if (auto code = int_member(concern.get(), "code")) {
    out.code = *code;
    auto name = text_member(concern.get(), "codeName");
    const Named* listed = name ? nullptr : find(kUncertain, *code);
    out.code_name = name ? *name : listed != nullptr ? listed->name : "";
  }
  if (auto message = text_member(concern.get(), "errmsg")) out.message = bounded(*message);
  return out;
}

WriteOutcome answered(WriteOutcome::State state, const driver::Error& error) {
  WriteOutcome out;
  out.state = state;
  out.code = static_cast<std::int32_t>(error.code);
  out.code_name = code_name(error);
  out.message = server_message(error);
  return out;
}

}  // namespace

bool refused_code(std::int64_t code) {
  return refused_before_running(code) || find(kRefusedWhileRunning, code) != nullptr;
}

bool refused_before_running(std::int64_t code) {
  return find(kRefusedBeforeRunning, code) != nullptr;
}

bool uncertain_code(std::int64_t code) { return find(kUncertain, code) != nullptr; }

bool refused_before_sending(const driver::Error& error) {
  if (error.kind == driver::Error::Kind::ServerSelection) return true;
  switch (error.domain) {
    // The driver would not encode the command or its documents.
    case MONGOC_ERROR_BSON:
    case MONGOC_ERROR_NAMESPACE:
      return true;
    case MONGOC_ERROR_COMMAND:
      return error.code == MONGOC_ERROR_COMMAND_INVALID_ARG;
    case MONGOC_ERROR_CLIENT:
      // Too large to send; a cursor of this client holds its connection; or
      // the connection's own login failed, which happens while the
      // connection is opened, before any command of the user's is written.
      return error.code == MONGOC_ERROR_CLIENT_TOO_BIG ||
             error.code == MONGOC_ERROR_CLIENT_IN_EXHAUST ||
             error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE;
    case MONGOC_ERROR_SASL:
    case MONGOC_ERROR_SCRAM:
      return true;
    // No server could be chosen. A retried write that fails to choose one
    // again answers with the first attempt's error, never this one.
    case MONGOC_ERROR_SERVER_SELECTION:
      return true;
    // The pool had no client to give (driver::Client::pop).
    case MONGOC_ERROR_POOL:
      return true;
    case MONGOC_ERROR_STREAM:
      // A connection that could not be opened or found. A socket error
      // (MONGOC_ERROR_STREAM_SOCKET) may come after the command was written,
      // and is never read as "not sent".
      return error.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION ||
             error.code == MONGOC_ERROR_STREAM_CONNECT ||
             error.code == MONGOC_ERROR_STREAM_NOT_ESTABLISHED;
    default:
      return false;
  }
}

std::string bounded(std::string_view message) {
  constexpr std::size_t kLength = 400;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < message.size(); ++at) {
    if ((static_cast<unsigned char>(message[at]) & 0xC0) == 0x80) continue;
    if (++characters > kLength) return std::string(message.substr(0, at)) + "\u2026";
  }
  return std::string(message);
}

std::string with_code(std::string text, std::int32_t code, std::string_view name) {
  text += " (code " + std::to_string(code);
  if (!name.empty()) {
    text += ' ';
    text += name;
  }
  return text + ")";
}

std::string refusal_text(std::string_view lead, const WriteOutcome& outcome) {
  std::string out(lead);
  if (outcome.code) out = with_code(std::move(out), *outcome.code, outcome.code_name);
  return out + ": " + outcome.message;
}

std::string server_message(const driver::Error& error) {
  if (error.reply) {
    if (auto text = text_member(error.reply->get(), "errmsg")) return bounded(*text);
  }
  return bounded(error.message);
}

std::string listed_code_name(std::int64_t code) {
  if (const Named* n = find(kRefusedBeforeRunning, code)) return n->name;
  if (const Named* n = find(kRefusedWhileRunning, code)) return n->name;
  if (const Named* n = find(kUncertain, code)) return n->name;
  if (const Named* n = find(kOthers, code)) return n->name;
  return {};
}

std::string code_name(const driver::Error& error) {
  if (error.reply) {
    if (auto name = text_member(error.reply->get(), "codeName")) return *name;
  }
  return listed_code_name(error.code);
}

WriteOutcome read(const driver::Error& error, std::initializer_list<std::int32_t> conflicts) {
  if (refused_before_sending(error)) return WriteOutcome::not_sent(bounded(error.message));
  // A write-concern failure says nothing about whether the change itself
  // committed, whatever code comes with it.
  if (error.reply) {
    if (auto concern = write_concern_error(error.reply->get()))
      return unknown_from_concern(*concern);
  }
  if (error.kind == driver::Error::Kind::WriteConcern) {
    return answered(WriteOutcome::State::Unknown, error);
  }
  if (error.kind != driver::Error::Kind::Server) return WriteOutcome::unknown();
  const auto code = static_cast<std::int32_t>(error.code);
  if (std::find(conflicts.begin(), conflicts.end(), code) != conflicts.end()) {
    return answered(WriteOutcome::State::Conflict, error);
  }
  if (refused_code(code)) return answered(WriteOutcome::State::Rejected, error);
  return answered(WriteOutcome::State::Unknown, error);
}

WriteOutcome read(const bson_error_t& error, const bson_t* reply,
                  std::initializer_list<std::int32_t> conflicts) {
  return read(driver::Error::from(error, reply), conflicts);
}

WriteOutcome read_many(const bson_error_t& error, const bson_t* reply) {
  WriteOutcome out = read(error, reply);
  if (!out.is(WriteOutcome::State::Rejected)) return out;
  // Write errors: the server stopped at a document, after the ones before it.
  bson_iter_t it;
  bson_iter_t first;
  const bool stopped_at_a_document =
      reply != nullptr && bson_iter_init_find(&it, reply, "writeErrors") &&
      BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &first) && bson_iter_next(&first);
  if (stopped_at_a_document || !out.code || !refused_before_running(*out.code)) {
    out.state = WriteOutcome::State::Unknown;
  }
  return out;
}

WriteOutcome read(const Result<driver::Document, driver::Error>& reply,
                  std::initializer_list<std::int32_t> conflicts) {
  if (!reply) return read(reply.error(), conflicts);
  if (auto concern = write_concern_error(reply->get())) return unknown_from_concern(*concern);
  return WriteOutcome::applied();
}

}  // namespace write_outcome

}  // namespace velnor
