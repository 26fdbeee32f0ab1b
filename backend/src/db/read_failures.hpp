// read_failures: why a read of the database failed, in words the user can act
// on. The server's time limit is named as a time limit; a refusal by the
// server is shown in the server's own words with its code name; anything else
// (the network, the driver's own failures) keeps the caller's fixed sentence,
// since the driver's wording names its internals rather than the cause.
#pragma once

#include <bson/bson.h>

#include <optional>
#include <string>
#include <string_view>

#include "db/driver.hpp"

namespace velnor::read_failures {

// At most this many characters of the server's message are shown.
inline constexpr std::size_t kMessageLimit = 400;

// The server stopped the command at a time limit (MaxTimeMSExpired,
// ExceededTimeLimit).
bool time_limit(const driver::Error& error);

// A command error answered by the server, as "<message> (code <code>
// <codeName>)", the code named as the write outcomes name it; the message is the reply's errmsg
// (else the driver's copy of it), cut at kMessageLimit characters. Nothing when the server did not
// refuse.
std::optional<std::string> server_words(const driver::Error& error);

// The texts one read answers with.
struct Texts {
  // Any failure that is neither a time limit nor a refusal.
  std::string_view fixed;
  // Put before the server's words, followed by ": ".
  std::string_view refused;
  // The server's time limit; empty: the time limit is a refusal like any other.
  std::string_view time_limit;
};

// The time-limit text, "<refused>: <server words>", or the fixed text. A
// refusal sentence ends with a full stop when `refused` starts a sentence.
std::string describe(const driver::Error& error, const Texts& texts);
std::string describe(const bson_error_t& error, const bson_t* reply, const Texts& texts);

}  // namespace velnor::read_failures
