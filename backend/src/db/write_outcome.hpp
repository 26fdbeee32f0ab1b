// write_outcome: what one change the user asked for came to, and the one
// reader of driver errors that decides it. A change the driver refused before
// sending is "not sent"; a server answer whose code proves nothing ran is
// "rejected" with the server's own words; a network failure, a time-out, an
// interruption or a write-concern error leaves it "unknown", since the change
// may have committed. Every feature that writes (documents, namespaces,
// views, indexes, users and roles, imports) answers through this reader.
#pragma once

#include <bson/bson.h>

#include <boost/json/object.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "db/driver.hpp"
#include "result.hpp"

namespace velnor {

struct WriteOutcome {
  // Partial: a change of several steps of which some were applied and the
  // rest was refused (the message says which).
  enum class State { Applied, Rejected, Conflict, Unknown, Blocked, NotSent, Partial };
  State state = State::Unknown;
  // What the server said, when it answered: its code, the code's name and its
  // message (bounded for display). For a refusal before sending, the message
  // is the refusal's text and there is no code.
  std::optional<std::int32_t> code;
  std::string code_name;
  std::string message;

  static WriteOutcome applied() { return {State::Applied, std::nullopt, {}, {}}; }
  static WriteOutcome unknown() { return {State::Unknown, std::nullopt, {}, {}}; }
  static WriteOutcome conflict() { return {State::Conflict, std::nullopt, {}, {}}; }
  static WriteOutcome not_sent(std::string text) {
    return {State::NotSent, std::nullopt, {}, std::move(text)};
  }
  // Write protection's refusal, in the words a user reads: without the
  // marker that opens it inside the program.
  static WriteOutcome blocked(std::string_view refusal);

  bool is(State s) const { return state == s; }
  // "applied", "rejected", "conflict", "unknown", "blocked", "not_sent" or
  // "partial".
  std::string_view word() const;
  // Adds "code" and "codeName" when the server answered, and "message" when
  // there is one.
  void add_fields(boost::json::object& out) const;
  // The one shape every change answers the page in: {"status": word(),
  // "code"?, "codeName"?, "message"?}, then the feature's own members
  // (`extra`, such as an inserted document's id).
  std::string to_json(boost::json::object extra = {}) const;

  friend bool operator==(const WriteOutcome&, const WriteOutcome&) = default;
};

namespace write_outcome {

// Server codes that prove a write of one document or one step was refused
// before anything ran: not authorized, not known, not implemented or not
// supported, not parsed, an option, value, type, namespace or feature refused,
// or a unique index, validator or field rule broken. Disjoint from the
// uncertain codes. Of a write over many documents: write_outcome_many.hpp.
bool refused_code(std::int64_t code);
// Server codes after which a refused command may still have taken effect
// (time limits, write-concern failures, step-downs, interruptions, and the
// network failures a router relays).
bool uncertain_code(std::int64_t code);

// The command was never written to a server: the driver refused an argument
// or document it would not encode (an empty key, a document too large, an
// invalid namespace), no server could be chosen, the connection could not be
// opened or its own login failed, or the pool had no client. A socket error
// is never one of these: it may come after the command was written.
bool refused_before_sending(const driver::Error& error);

// The server's own message of a failed command: the reply's errmsg, else the
// driver's text; at most 400 code points, then "…".
std::string server_message(const driver::Error& error);
// The reply's codeName, else the name of a listed code, else "".
std::string code_name(const driver::Error& error);
// The name of a listed code (11000 "DuplicateKey"), else "": for an answer
// whose error carries a code without its name.
std::string listed_code_name(std::int64_t code);
// At most 400 code points, then "…".
std::string bounded(std::string_view message);
// How every screen names a server's code after a text: "{text} (code 13
// Unauthorized)", or "{text} (code 13)" without a name.
std::string with_code(std::string text, std::int32_t code, std::string_view name);
// "{lead} (code 13 Unauthorized): {the server's message}" for a server's
// answer, "{lead}: {message}" without a code.
std::string refusal_text(std::string_view lead, const WriteOutcome& outcome);

// What a failed write came to. Server codes in `conflicts` (such as 26 and
// 48 for namespace changes) are a conflict; any code on neither list is
// unknown.
WriteOutcome read(const driver::Error& error, std::initializer_list<std::int32_t> conflicts = {});
WriteOutcome read(const bson_error_t& error, const bson_t* reply,
                  std::initializer_list<std::int32_t> conflicts = {});
// What a sent write came to: applied, unless the reply reports a write-
// concern error (then unknown with that error's code and message); a failure
// as above.
WriteOutcome read(const Result<driver::Document, driver::Error>& reply,
                  std::initializer_list<std::int32_t> conflicts = {});

}  // namespace write_outcome

}  // namespace velnor
