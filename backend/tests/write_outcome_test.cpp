// The one reader of driver errors, over the shapes libmongoc hands back: a
// server's command error with its reply, a write-concern error, the driver's
// own refusal before sending, and a network failure. The errors that need a
// server to happen are built here as the driver builds them (bson_error_t
// with its domain and the reply document); the same decisions through the
// real driver and server are in namespace_changes_test and views_test.
#include "db/write_outcome.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "db/write_outcome_many.hpp"

namespace velnor {
namespace {

// The message is passed as an argument to "%s" and not as the format itself, so a percent sign in
// a test message stays literal text. Domain and code together stand for the kind of failure; the
// same code number in another domain is another error.
bson_error_t error_of(std::uint32_t domain, std::uint32_t code, const char* message) {
  bson_error_t error;
  bson_set_error(&error, domain, code, "%s", message);
  return error;
}

// Flattens an outcome to one JSON string, so a single comparison covers the status, the other
// fields and their order. Boost.JSON keeps insertion order, which is why "status" comes first in
// the expected strings. An expected {"status":"unknown"} also proves that no code and no message
// were added.
std::string shown(const WriteOutcome& outcome) {
  boost::json::object out;
  out["status"] = outcome.word();
  outcome.add_fields(out);
  return boost::json::serialize(out);
}

TEST(WriteOutcome, OneReaderDecides) {
  // Dereferences the parse result without asking whether it succeeded, so only well-formed JSON
  // may be passed here.
  const auto reply = [](const char* json) { return *driver::Document::from_json(json); };
  // The reply's text is longer than the "not authorized" put in the matching bson_error_t below.
  // The expected outcome carries the longer text, which shows that the reply's errmsg is taken
  // before the driver's message.
  const auto unauthorized = reply(
      R"({"ok": 0, "errmsg": "not authorized on shop to execute command { create: \"c\" }",
          "code": 13, "codeName": "Unauthorized"})");
  // Has a code but no codeName, so the name NotImplemented in the expected outcome has to be
  // derived from the number 238.
  const auto not_implemented =
      reply(R"({"ok": 0, "errmsg": "view is not implemented", "code": 238})");
  // The top level alone, code 13, would read as a rejection. The nested writeConcernError has to
  // turn the whole outcome to unknown and supply its own code 64, name and message.
  const auto concern = reply(
      R"({"ok": 0, "errmsg": "not authorized", "code": 13, "codeName": "Unauthorized",
          "writeConcernError": {"code": 64, "codeName": "WriteConcernFailed",
          "errmsg": "waiting for replication timed out"}})");
  // Code 8000 is neither a known refusal nor a known uncertainty. It has to fall to unknown, and
  // its name can come only from the reply.
  const auto unlisted = reply(R"({"ok": 0, "errmsg": "odd", "code": 8000, "codeName": "Odd"})");
  struct Case {
    const char* name;
    bson_error_t error;
    // Null stands for an error that came without a reply. Otherwise it points at one of the
    // documents above, which therefore have to stay named locals that outlive the table.
    const driver::Document* reply;
    std::string expected;
  };
  // Server errors are decided by their code and carry code and name. Errors raised before anything
  // was sent become not_sent with the message only. The stream domain is split by its code: a
  // failed connect, name lookup or missing stream is not_sent, but a socket error may come after
  // the command went out, so it is unknown, and its message is left out.
  const Case cases[] = {
      {"unauthorized", error_of(MONGOC_ERROR_SERVER, 13, "not authorized"), &unauthorized,
       R"({"status":"rejected","code":13,"codeName":"Unauthorized","message":"not authorized )"
       R"(on shop to execute command { create: \"c\" }"})"},
      {"not implemented, no code name in the reply",
       error_of(MONGOC_ERROR_SERVER, 238, "view is not implemented"), &not_implemented,
       R"({"status":"rejected","code":238,"codeName":"NotImplemented",)"
       R"("message":"view is not implemented"})"},
      {"command not found, no reply", error_of(MONGOC_ERROR_SERVER, 59, "no such command: 'x'"),
       nullptr,
       R"({"status":"rejected","code":59,"codeName":"CommandNotFound",)"
       R"("message":"no such command: 'x'"})"},
      {"a write-concern error outweighs any code", error_of(MONGOC_ERROR_SERVER, 13, "x"), &concern,
       R"({"status":"unknown","code":64,"codeName":"WriteConcernFailed",)"
       R"("message":"waiting for replication timed out"})"},
      {"time limit", error_of(MONGOC_ERROR_SERVER, 50, "operation exceeded time limit"), nullptr,
       R"({"status":"unknown","code":50,"codeName":"MaxTimeMSExpired",)"
       R"("message":"operation exceeded time limit"})"},
      {"a code on neither list", error_of(MONGOC_ERROR_SERVER, 8000, "odd"), &unlisted,
       R"({"status":"unknown","code":8000,"codeName":"Odd","message":"odd"})"},
      {"empty key, refused by the driver",
       error_of(MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG,
                "invalid document for insert: empty key"),
       nullptr, R"({"status":"not_sent","message":"invalid document for insert: empty key"})"},
      {"document too large", error_of(MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_TOO_BIG, "big"),
       nullptr, R"({"status":"not_sent","message":"big"})"},
      {"no server could be chosen",
       error_of(MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE,
                "No suitable servers found"),
       nullptr, R"({"status":"not_sent","message":"No suitable servers found"})"},
      {"the connection's own login failed",
       error_of(MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, "Authentication failed."),
       nullptr, R"({"status":"not_sent","message":"Authentication failed."})"},
      {"SCRAM step refused", error_of(MONGOC_ERROR_SCRAM, MONGOC_ERROR_SCRAM_PROTOCOL_ERROR, "x"),
       nullptr, R"({"status":"not_sent","message":"x"})"},
      {"connection could not be opened",
       error_of(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "connection refused"), nullptr,
       R"({"status":"not_sent","message":"connection refused"})"},
      {"host name not found",
       error_of(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION, "Failed to resolve"),
       nullptr, R"({"status":"not_sent","message":"Failed to resolve"})"},
      {"no connection to the chosen server",
       error_of(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NOT_ESTABLISHED,
                "Could not establish stream"),
       nullptr, R"({"status":"not_sent","message":"Could not establish stream"})"},
      {"no free client in the pool", error_of(MONGOC_ERROR_POOL, 0, "no free client"), nullptr,
       R"({"status":"not_sent","message":"no free client"})"},
      {"socket closed after sending",
       error_of(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "socket error"), nullptr,
       R"({"status":"unknown"})"},
      {"socket timed out waiting for the answer",
       error_of(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                "Failed to read 4 bytes: socket error or timeout"),
       nullptr, R"({"status":"unknown"})"},
      {"reply unreadable",
       error_of(MONGOC_ERROR_PROTOCOL, MONGOC_ERROR_PROTOCOL_INVALID_REPLY, "x"), nullptr,
       R"({"status":"unknown"})"},
  };
  // The outcome is compared as a whole string. The case name is printed on failure, since several
  // cases expect very similar text.
  for (const auto& c : cases) {
    EXPECT_EQ(shown(write_outcome::read(c.error, c.reply ? &c.reply->get() : nullptr)), c.expected)
        << c.name;
  }
  // Namespace changes count 26 and 48 as a conflict.
  EXPECT_EQ(
      shown(write_outcome::read(error_of(MONGOC_ERROR_SERVER, 48, "exists"), nullptr, {26, 48})),
      R"({"status":"conflict","code":48,"codeName":"NamespaceExists","message":"exists"})");
  // A reply: applied, or unknown with its write-concern error.
  EXPECT_EQ(
      shown(write_outcome::read(Result<driver::Document, driver::Error>(reply(R"({"ok": 1})")))),
      R"({"status":"applied"})");
  // "ok": 1 is not enough for "applied": the write ran, but its write concern was not met. The
  // reply gives no codeName, so UnsatisfiableWriteConcern has to come from the code 100.
  EXPECT_EQ(shown(write_outcome::read(Result<driver::Document, driver::Error>(
                reply(R"({"ok": 1, "writeConcernError": {"code": 100, "errmsg": "no"}})")))),
            R"({"status":"unknown","code":100,"codeName":"UnsatisfiableWriteConcern",)"
            R"("message":"no"})");
}

// A write over many documents: a refusal of the whole command proves that
// nothing ran only with a code a server gives before it runs anything, and
// never with write errors; a write of one document keeps the plain reading.
TEST(WriteOutcome, ManyDocumentsAreRefusedOnlyBeforeRunning) {
  // Each reply is read twice from the same error: "many" is what read_many must say of it and
  // "one" what the plain read must say.
  struct Case {
    const char* reply;
    const char* many;
    const char* one;
  };
  // A duplicate key (11000) or a failed validation (121) can strike after earlier documents were
  // written, so for many documents it is unknown while for one it is a rejection. Codes 13 and 9
  // without write errors are rejections in both readings, and the time limit, 50, is unknown in
  // both.
  const Case cases[] = {
      {R"({"ok": 0, "errmsg": "E11000 dup", "code": 11000, "codeName": "DuplicateKey"})",
       R"({"status":"unknown","code":11000,"codeName":"DuplicateKey","message":"E11000 dup"})",
       R"({"status":"rejected","code":11000,"codeName":"DuplicateKey","message":"E11000 dup"})"},
      {R"({"ok": 0, "errmsg": "failed validation", "code": 121})",
       R"({"status":"unknown","code":121,"codeName":"DocumentValidationFailure",)"
       R"("message":"failed validation"})",
       R"({"status":"rejected","code":121,"codeName":"DocumentValidationFailure",)"
       R"("message":"failed validation"})"},
      {R"({"ok": 0, "errmsg": "no", "code": 13, "codeName": "Unauthorized"})",
       R"({"status":"rejected","code":13,"codeName":"Unauthorized","message":"no"})",
       R"({"status":"rejected","code":13,"codeName":"Unauthorized","message":"no"})"},
      {R"({"ok": 0, "errmsg": "bad", "code": 9, "codeName": "FailedToParse"})",
       R"({"status":"rejected","code":9,"codeName":"FailedToParse","message":"bad"})",
       R"({"status":"rejected","code":9,"codeName":"FailedToParse","message":"bad"})"},
      // A write error, even with a code given before running elsewhere: the
      // server stopped at a document.
      {R"({"ok": 1, "n": 2, "writeErrors": [{"index": 0, "code": 9, "errmsg": "bad"}]})",
       R"({"status":"unknown","code":9,"codeName":"FailedToParse","message":"bad"})",
       R"({"status":"rejected","code":9,"codeName":"FailedToParse","message":"bad"})"},
      {R"({"ok": 0, "errmsg": "timed out", "code": 50})",
       R"({"status":"unknown","code":50,"codeName":"MaxTimeMSExpired","message":"timed out"})",
       R"({"status":"unknown","code":50,"codeName":"MaxTimeMSExpired","message":"timed out"})"},
  };
  for (const auto& c : cases) {
    const auto reply = *driver::Document::from_json(c.reply);
    bson_iter_t it;
    std::int64_t code = 0;
    // The code for the driver error is taken from the reply, so that error and reply agree as they
    // would after a real command.
    if (bson_iter_init_find(&it, &reply.get(), "code")) code = bson_iter_as_int64(&it);
    // The reply with writeErrors has no code at its top level; its 9 sits inside the array, where
    // this lookup does not reach. It is set by hand, or the error would carry code 0.
    if (bson_iter_init_find(&it, &reply.get(), "writeErrors")) code = 9;
    // The message is the same "bad" for every case, so expected texts such as "E11000 dup" or
    // "timed out" can only have come from the reply.
    const bson_error_t error =
        error_of(MONGOC_ERROR_SERVER, static_cast<std::uint32_t>(code), "bad");
    EXPECT_EQ(shown(write_outcome::read_many(error, &reply.get())), c.many) << c.reply;
    // The same error and reply through the plain reading. A difference from the line above is then
    // due to the number of documents alone.
    EXPECT_EQ(shown(write_outcome::read(error, &reply.get())), c.one) << c.reply;
  }
  // The driver's own refusal before sending stays "not sent".
  const bson_error_t unsent = error_of(MONGOC_ERROR_BSON, MONGOC_ERROR_BSON_INVALID, "bad key");
  EXPECT_EQ(shown(write_outcome::read_many(unsent, nullptr)),
            R"({"status":"not_sent","message":"bad key"})");
}

TEST(WriteOutcome, TheTwoListsAreDisjoint) {
  // The range starts below zero and runs past 40324, the highest code named in this test, so
  // negative, zero and large codes are tried too. A code on both lists would make the outcome
  // depend on which list is asked first.
  for (std::int64_t code = -1; code < 70000; ++code) {
    EXPECT_FALSE(write_outcome::refused_code(code) && write_outcome::uncertain_code(code)) << code;
  }
  // The loop above would also pass with two empty lists, so these samples pin codes that must be
  // refusals.
  for (std::int64_t code :
       {2, 9, 13, 14, 20, 59, 72, 73, 115, 121, 166, 168, 173, 174, 238, 11000, 40324}) {
    EXPECT_TRUE(write_outcome::refused_code(code)) << code;
  }
  // Those refused before anything ran are among the refused.
  for (std::int64_t code = -1; code < 70000; ++code) {
    // Without this inclusion, read_many could call a code rejected that the plain reading of one
    // document does not.
    if (write_outcome::refused_before_running(code)) {
      EXPECT_TRUE(write_outcome::refused_code(code)) << code;
    }
  }
  for (std::int64_t code : {9, 13, 26, 59, 72, 73, 115, 166, 238}) {
    EXPECT_TRUE(write_outcome::refused_before_running(code)) << code;
  }
  // Codes 2, 14, 20, 121 and 11000 are refusals according to the samples above, yet must not count
  // as given before running. This keeps the narrower list from growing into the wider one.
  for (std::int64_t code : {2, 14, 20, 52, 53, 66, 121, 11000, 11001}) {
    EXPECT_FALSE(write_outcome::refused_before_running(code)) << code;
  }
  // Samples for the other list: a code dropped from it would still pass the disjointness loop.
  for (std::int64_t code :
       {6, 7, 50, 64, 89, 91, 100, 189, 262, 9001, 10107, 11600, 11601, 11602, 13435, 13436}) {
    EXPECT_TRUE(write_outcome::uncertain_code(code)) << code;
  }
  // One character over the limit: 401 letters are cut to 400 and the ellipsis is added after the
  // cut, so the result may be longer than 400 bytes.
  EXPECT_EQ(write_outcome::bounded(std::string(401, 'm')), std::string(400, 'm') + "\u2026");
}

}  // namespace
}  // namespace velnor
