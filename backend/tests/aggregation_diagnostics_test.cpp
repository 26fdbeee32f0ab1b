// Diagnostics of failed aggregation reads: classification of driver errors
// (fixtures of real server replies, and live errors from the test server),
// the cuts of message and stage names, the framed text and its reading.
#include "db/aggregation_diagnostics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db/aggregation.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

// Owns a BSON document parsed from JSON text for the length of a scope. `doc` is null when the
// text does not parse, so callers assert on it before reading. Code that is handed `doc` only
// borrows it, and the pointer is dead once the Reply goes out of scope.
struct Reply {
  bson_t* doc;
  explicit Reply(const std::string& json) {
    bson_error_t error;
    doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                             static_cast<ssize_t>(json.size()), &error);
  }
  ~Reply() { bson_destroy(doc); }
};

bson_error_t error_of(std::uint32_t domain, std::uint32_t code, const char* message) {
  bson_error_t error;
  // The message goes through "%s" so that a percent sign in it is copied as text and not read as a
  // format directive.
  bson_set_error(&error, domain, code, "%s", message);
  return error;
}

// A server command error as libmongoc's error API v2 reports it: the domain
// MONGOC_ERROR_SERVER, the server's code and errmsg, and the reply document.
struct ServerFixture {
  std::string reply;
  std::string category;
  // Used twice: as the code of the driver error passed in, and as the code expected back in the
  // diagnostic.
  std::int32_t code;
  std::string code_name;
};

// The category follows the code, not the wording: "Unrecognized expression" under code 168 is
// "unsupported", while nearly the same sentence under 31325 is "server".
TEST(AggregationDiagnostics, ServerRepliesAreClassifiedByCode) {
  const std::vector<ServerFixture> fixtures = {
      {R"({"ok":0,"errmsg":"not authorized on shop to execute command { aggregate: \"orders\" }","code":13,"codeName":"Unauthorized"})",
       "permission", 13, "Unauthorized"},
      {R"({"ok":0,"errmsg":"Authentication failed.","code":18,"codeName":"AuthenticationFailed"})",
       "authentication", 18, "AuthenticationFailed"},
      {R"({"ok":0,"errmsg":"PlanExecutor error during aggregation :: caused by :: operation exceeded time limit","code":50,"codeName":"MaxTimeMSExpired"})",
       "timeout", 50, "MaxTimeMSExpired"},
      {R"({"ok":0,"errmsg":"Unrecognized pipeline stage name: \"$nope\"","code":40234,"codeName":"Location40234"})",
       "expression", 40234, "Location40234"},
      {R"({"ok":0,"errmsg":"Invalid $project :: caused by :: Unrecognized expression '$foo'","code":168,"codeName":"InvalidPipelineOperator"})",
       "unsupported", 168, "InvalidPipelineOperator"},
      {R"({"ok":0,"errmsg":"Exceeded memory limit for $group, but didn't allow external sort.","code":292,"codeName":"QueryExceededMemoryLimitNoDiskUseAllowed"})",
       "resource", 292, "QueryExceededMemoryLimitNoDiskUseAllowed"},
      {R"({"ok":0,"errmsg":"ns not found: probe.missing","code":26,"codeName":"NamespaceNotFound"})",
       "namespace", 26, "NamespaceNotFound"},
      {R"({"ok":0,"errmsg":"cursor id 8402134455 not found","code":43,"codeName":"CursorNotFound"})",
       "session", 43, "CursorNotFound"},
      {R"({"ok":0,"errmsg":"interrupted at shutdown","code":11600,"codeName":"InterruptedAtShutdown"})",
       "connection", 11600, "InterruptedAtShutdown"},
      {R"({"ok":0,"errmsg":"Invalid $project :: caused by :: Unrecognized expression '$nosuchop'","code":31325,"codeName":"Location31325"})",
       "server", 31325, "Location31325"},
  };
  for (const auto& fixture : fixtures) {
    Reply reply(fixture.reply);
    ASSERT_NE(reply.doc, nullptr) << fixture.reply;
    bson_iter_t it;
    // The same errmsg goes into both the reply and the error, so the message check below cannot
    // tell which of the two was used. server_diagnostic() gives them different texts and settles
    // that.
    bson_iter_init_find(&it, reply.doc, "errmsg");
    const std::string errmsg = bson_iter_utf8(&it, nullptr);
    const auto error =
        error_of(MONGOC_ERROR_SERVER, static_cast<std::uint32_t>(fixture.code), errmsg.c_str());
    const auto diagnostic = Diagnostic::driver(error, reply.doc, {"$match"}, "start");
    EXPECT_EQ(category_name(diagnostic.category), fixture.category) << fixture.reply;
    EXPECT_EQ(diagnostic.code, fixture.code);
    EXPECT_EQ(diagnostic.code_name, fixture.code_name);
    EXPECT_EQ(diagnostic.message, errmsg);
    EXPECT_FALSE(diagnostic.message_truncated);
  }
}

// Pins the edges of the table as well as its entries: 16020 and 16554 are "expression" while their
// near neighbours 16021 and 16556 are "server". Zero, a negative code and 11000 (duplicate key)
// also give "server".
TEST(AggregationDiagnostics, CodeTable) {
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {50, "timeout"},       {262, "timeout"},      {16021, "server"},     {16556, "server"},
      {16020, "expression"}, {16554, "expression"}, {16608, "expression"}, {0, "server"},
      {-1, "server"},        {323, "unsupported"},  {16820, "resource"},   {237, "session"},
      {9001, "connection"},  {13, "permission"},    {11000, "server"},
  };
  for (const auto& [code, category] : cases) {
    EXPECT_EQ(category_name(category_of_code(code)), category) << code;
  }
}

// For failures raised by the driver itself the original text must not come through: the first case
// goes in with a user name in its message and comes out as kAuthenticationMessage. None of these
// cases may carry a code or a code name either.
TEST(AggregationDiagnostics, DriverFailuresGetFixedSentences) {
  // The command succeeded (ok is 1) and code 64 sits inside writeConcernError. The loop below
  // expects no code, so a nested code must not be taken for the command's own.
  const std::string kWcReply =
      R"({"ok":1,"writeConcernError":{"code":64,"codeName":"WriteConcernFailed","errmsg":"waiting for replication timed out"}})";
  // The table below stores the raw `doc` pointer, so this Reply has to be declared before it and
  // stay alive through the loop.
  Reply wc_reply(kWcReply);
  const struct {
    bson_error_t error;
    const bson_t* reply;
    const char* category;
    std::string_view message;
  } cases[] = {
      {error_of(MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE,
                "Authentication failed: bad password for user alice"),
       nullptr, "authentication", Diagnostic::kAuthenticationMessage},
      {error_of(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                "Failed to read 4 bytes: socket error or timeout"),
       nullptr, "connection", Diagnostic::kConnectionMessage},
      {error_of(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION,
                "Failed to resolve 'db.invalid'"),
       nullptr, "connection", Diagnostic::kConnectionMessage},
      {error_of(MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE,
                "No suitable servers found"),
       nullptr, "connection", Diagnostic::kConnectionMessage},
      {error_of(MONGOC_ERROR_WRITE_CONCERN, MONGOC_ERROR_WRITE_CONCERN_ERROR,
                "waiting for replication timed out"),
       wc_reply.doc, "server", Diagnostic::kDriverMessage},
      {error_of(MONGOC_ERROR_PROTOCOL, MONGOC_ERROR_PROTOCOL_INVALID_REPLY, "Invalid reply"),
       nullptr, "server", Diagnostic::kDriverMessage},
      {error_of(MONGOC_ERROR_BSON, MONGOC_ERROR_BSON_INVALID, "Corrupt BSON"), nullptr, "server",
       Diagnostic::kDriverMessage},
      {error_of(MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG, "Invalid argument"),
       nullptr, "server", Diagnostic::kDriverMessage},
  };
  for (const auto& c : cases) {
    // The stage list is empty and the phase is "batch" here, which shows that the phase is carried
    // over as given.
    const auto diagnostic = Diagnostic::driver(c.error, c.reply, {}, "batch");
    EXPECT_EQ(category_name(diagnostic.category), c.category) << c.error.message;
    EXPECT_EQ(diagnostic.message, c.message);
    EXPECT_FALSE(diagnostic.code.has_value());
    EXPECT_FALSE(diagnostic.code_name.has_value());
    EXPECT_FALSE(diagnostic.message_truncated);
    EXPECT_EQ(diagnostic.phase, "batch");
  }
}

// Builds the diagnostic of a server error with code 2 (BadValue), which is classified as
// "expression". The error's own text differs from the reply's errmsg on purpose: the tests that
// compare the message then prove that errmsg wins.
Diagnostic server_diagnostic(const std::string& message, const std::vector<std::string>& stages) {
  bson_t* reply = BCON_NEW("ok", BCON_DOUBLE(0), "errmsg", BCON_UTF8(message.c_str()), "code",
                           BCON_INT32(2), "codeName", BCON_UTF8("BadValue"));
  const auto error = error_of(MONGOC_ERROR_SERVER, 2, "ignored when the reply has errmsg");
  auto diagnostic = Diagnostic::driver(error, reply, stages, "start");
  // The reply is freed before the diagnostic is returned, so the diagnostic must hold its own
  // copies of the message and the code name.
  bson_destroy(reply);
  return diagnostic;
}

TEST(AggregationDiagnostics, MessagesAndStageNamesAreCutByCharacters) {
  const std::string four_byte = "\xF0\x9F\x98\x80";  // one character, four bytes
  std::string of_2000_four;
  for (int i = 0; i < 2000; ++i) of_2000_four += four_byte;
  // The limit is 2000 characters, not bytes: 2000 four-byte characters (8000 bytes) stay whole,
  // and one more "x" is dropped and sets the flag. The invalid byte 0xFF becomes the three-byte
  // replacement character U+FFFD, which does not count as truncation.
  const struct {
    std::string message;
    std::string kept;
    bool truncated;
  } cases[] = {
      {std::string(2001, 'm'), std::string(2000, 'm'), true},
      {std::string(2000, 'm'), std::string(2000, 'm'), false},
      {of_2000_four, of_2000_four, false},
      {of_2000_four + "x", of_2000_four, true},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte", false},
  };
  for (const auto& c : cases) {
    const auto diagnostic = server_diagnostic(c.message, {});
    EXPECT_EQ(diagnostic.message, c.kept);
    EXPECT_EQ(diagnostic.message_truncated, c.truncated);
  }

  // One name over the limit of 1000 stages, so the last one is dropped.
  std::vector<std::string> stages(1001, "$match");
  stages[0] = std::string(200, 's');
  // 127 one-byte characters and two two-byte ones make 129 characters. The cut at 128 keeps the
  // first two-byte character whole, 129 bytes in all; a cut by bytes would have split it.
  stages[1] = std::string(127, 'e') + "\xC3\xA9\xC3\xA9";
  const auto diagnostic = server_diagnostic("m", stages);
  // Asserted, not merely expected, because the checks below index up to 999.
  ASSERT_EQ(diagnostic.stages.size(), 1000u);
  EXPECT_EQ(diagnostic.stages[0], std::string(128, 's'));
  EXPECT_EQ(diagnostic.stages[1], std::string(127, 'e') + "\xC3\xA9");
  EXPECT_EQ(diagnostic.stages[999], "$match");
}

TEST(AggregationDiagnostics, FramedTextReadsBack) {
  // The quotes and the line break in the message make encode() escape them. The whole text is
  // compared, so the order of the members is fixed here too.
  Diagnostic with_code = server_diagnostic("unknown operator: \"$bad\"\n", {"$match", "$group"});
  EXPECT_EQ(with_code.encode(),
            R"(velnor:aggregation-diagnostic:v1:{"kind":"aggregation","category":"expression",)"
            R"("code":2,"codeName":"BadValue","message":"unknown operator: \"$bad\"\n",)"
            R"("messageTruncated":false,"stages":["$match","$group"],"phase":"start"})");

  const auto without_code =
      Diagnostic::driver(error_of(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "socket"),
                         nullptr, {"$a"}, "batch");
  const std::string framed = without_code.encode();
  // The search text has an opening quote but no closing one, so it matches both "code" and
  // "codeName": an absent value is left out, not written as null.
  EXPECT_EQ(framed.find("\"code"), std::string::npos);
  // Round trip of both forms, with and without a code: reading the framed text must give an equal
  // diagnostic and the same JSON.
  for (const auto& diagnostic : {with_code, without_code}) {
    const auto failure = QueryFailure::from(diagnostic.encode());
    ASSERT_NE(failure.diagnostic(), nullptr);
    EXPECT_EQ(*failure.diagnostic(), diagnostic);
    EXPECT_EQ(failure.to_json(), diagnostic.to_json());
  }
}

// A text that is not exactly a frame followed by one well-formed diagnostic is kept whole as a
// plain message, with the frame prefix still in it, and is never an error.
TEST(AggregationDiagnostics, OtherTextsStayPlainMessages) {
  const std::string frame(kDiagnosticFrame);
  // Taken from to_json(), which has no frame, so that the cases below can put the frame in front,
  // leave text before it or damage the end.
  const std::string valid = server_diagnostic("m", {}).to_json();
  // The framed objects are each wrong in one respect: an unknown category, text after the object,
  // a repeated member, another kind, a missing messageTruncated, a fractional code. In the last
  // entry the diagnostic is valid but the frame does not start the text.
  const std::vector<std::string> plain = {
      "MongoDB aggregation timed out",
      frame,
      frame + "{not json",
      frame +
          R"({"kind":"aggregation","category":"weather","message":"m","messageTruncated":false,"stages":[],"phase":"start"})",
      frame + valid + " trailing",
      frame + valid.substr(0, valid.size() - 1) + R"(,"phase":"batch"})",  // a member twice
      frame +
          R"({"kind":"other","category":"server","message":"m","messageTruncated":false,"stages":[],"phase":"start"})",
      frame +
          R"({"kind":"aggregation","category":"server","message":"m","stages":[],"phase":"start"})",
      frame +
          R"({"kind":"aggregation","category":"server","code":1.5,"message":"m","messageTruncated":false,"stages":[],"phase":"start"})",
      "prefix " + frame + valid,
  };
  for (const auto& text : plain) {
    const auto failure = QueryFailure::from(text);
    EXPECT_EQ(failure.diagnostic(), nullptr) << text;
    std::string json;
    // The expected output is the entire input as one JSON string, so a client receives either a
    // string or a diagnostic object.
    bson_value::append_json_string(json, text);
    EXPECT_EQ(failure.to_json(), json);
  }

  // Lenient where the form allows: null code members, unknown members,
  // white space, any phase.
  const auto lenient = QueryFailure::from(
      frame + R"( {"extra":{"kind":1},"kind":"aggregation","category":"session","code":null,)"
              R"("codeName":null,"message":"m","messageTruncated":true,"stages":["$x"],)"
              R"("phase":"later"} )");
  ASSERT_NE(lenient.diagnostic(), nullptr);
  EXPECT_EQ(lenient.diagnostic()->category, DiagnosticCategory::Session);
  EXPECT_FALSE(lenient.diagnostic()->code.has_value());
  // The message is a single character, so the flag is taken from the text and not worked out again
  // from the length.
  EXPECT_TRUE(lenient.diagnostic()->message_truncated);
  EXPECT_EQ(lenient.diagnostic()->phase, "later");
}

// Live: errors the test server really raises, read through the same
// pipeline building the aggregation command uses.
class LiveDiagnostics : public ::testing::Test {
 protected:
  // Tests run as parallel processes against one server: each uses its own
  // database, which another test's clean-up cannot drop under it.
  static const std::string& database() {
    // Built once per process from its id, so SetUp, run() and TearDown all name the same database.
    static const std::string name = "velnor_diag_" + std::to_string(::getpid());
    return name;
  }

  void SetUp() override {
    const auto uri = test::mongodb_uri();
    VELNOR_NEEDS(uri, "VELNOR_TEST_MONGODB_URI is not set");
    mongoc_init();
    mongoc_log_set_handler(nullptr, nullptr);  // the driver's log would reach the test output
    client_ = mongoc_client_new(uri->c_str());
    ASSERT_NE(client_, nullptr);
    // libmongoc defaults to the older error API, which reports server errors under other domains
    // than MONGOC_ERROR_SERVER, the one the fixtures above use.
    mongoc_client_set_error_api(client_, MONGOC_ERROR_API_VERSION_2);
    mongoc_collection_t* items = mongoc_client_get_collection(client_, database().c_str(), "items");
    // One document makes "items" exist, so the cases that read it fail on their pipeline and not
    // on a missing namespace.
    bson_t* doc = BCON_NEW("a", BCON_INT32(1));
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(items, doc, nullptr, nullptr, &error))
        << error.message;
    bson_destroy(doc);
    mongoc_collection_destroy(items);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, in which case there may be no client to clean
    // up with.
    if (client_) {
      mongoc_database_t* db = mongoc_client_get_database(client_, database().c_str());
      mongoc_database_drop(db, nullptr);
      mongoc_database_destroy(db);
      mongoc_client_destroy(client_);
    }
  }

  // Runs `source` against `collection` until it fails and returns the diagnostic of that failure.
  // The client is a parameter so that a test can pass one that reaches no server.
  static Diagnostic run(mongoc_client_t* client, const char* collection, const char* source) {
    auto stages = aggregation::execution_pipeline(source, std::nullopt, 10);
    // EXPECT because the ASSERT macros return without a value and cannot be used in a function
    // that returns a Diagnostic.
    EXPECT_TRUE(stages.ok()) << stages.error();
    auto names = aggregation::stage_names(*stages);
    // The limit of 10 given to execution_pipeline() adds a last stage the source does not contain.
    // Only the name is dropped; the stage itself is still sent.
    names.pop_back();  // without the appended $limit
    auto pipeline = aggregation::to_array(*stages);
    mongoc_collection_t* coll =
        mongoc_client_get_collection(client, database().c_str(), collection);
    mongoc_cursor_t* cursor =
        mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, pipeline.get(), nullptr, nullptr);
    const bson_t* doc;
    // The aggregate call only returns a cursor and reports no error itself, so the cursor is read
    // to its end before it is asked for one.
    while (mongoc_cursor_next(cursor, &doc)) {
    }
    bson_error_t error;
    const bson_t* reply = nullptr;
    EXPECT_TRUE(mongoc_cursor_error_document(cursor, &error, &reply)) << source;
    // `reply` belongs to the cursor, so the diagnostic has to be built before the cursor is
    // destroyed.
    auto diagnostic = Diagnostic::driver(error, reply, names, "start");
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
    return diagnostic;
  }

  // Null until SetUp has created it, which TearDown relies on.
  mongoc_client_t* client_ = nullptr;
};

TEST_F(LiveDiagnostics, UnknownStageBadOperatorUnknownNamespace) {
  const struct {
    const char* collection;
    const char* source;
    const char* category;
    std::int32_t code;
    const char* code_name;
    // A std::string, not a C string like its neighbours, because one expected message contains the
    // database name made at run time.
    std::string message;
    std::vector<std::string> stages;
  } cases[] = {
      {"items",
       "[{$match: {}}, {$nope: {}}]",
       "expression",
       40234,
       "Location40234",
       "Unrecognized pipeline stage name: \"$nope\"",
       {"$match", "$nope"}},
      {"items",
       "[{$match: {a: {$bad: 1}}}]",
       "expression",
       2,
       "BadValue",
       "unknown operator: $bad",
       {"$match"}},
      {"missing",
       "[{$collStats: {storageStats: {}}}]",
       "namespace",
       26,
       "NamespaceNotFound",
       "ns not found: " + database() + ".missing",
       {"$collStats"}},
  };
  for (const auto& c : cases) {
    const auto diagnostic = run(client_, c.collection, c.source);
    EXPECT_EQ(category_name(diagnostic.category), c.category) << c.source;
    EXPECT_EQ(diagnostic.code, c.code);
    EXPECT_EQ(diagnostic.code_name, c.code_name);
    EXPECT_EQ(diagnostic.message, c.message);
    EXPECT_FALSE(diagnostic.message_truncated);
    // The stages match the source as written, including the failing "$nope", and without the added
    // $limit.
    EXPECT_EQ(diagnostic.stages, c.stages);
    // And the framed text survives the trip to the command boundary.
    EXPECT_EQ(*QueryFailure::from(diagnostic.encode()).diagnostic(), diagnostic);
  }
}

TEST_F(LiveDiagnostics, UnreachableServerIsAConnectionFailure) {
  // A real refused connection, not a simulated error.
  mongoc_client_t* dead =
      mongoc_client_new("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300");
  // This client is separate from the fixture's, so the error API has to be chosen for it again.
  mongoc_client_set_error_api(dead, MONGOC_ERROR_API_VERSION_2);
  const auto diagnostic = run(dead, "items", "[{$match: {}}]");
  mongoc_client_destroy(dead);
  EXPECT_EQ(diagnostic.category, DiagnosticCategory::Connection);
  EXPECT_EQ(diagnostic.message, Diagnostic::kConnectionMessage);
  // No server answered, so there is no code to report.
  EXPECT_FALSE(diagnostic.code.has_value());
}

}  // namespace
}  // namespace velnor
