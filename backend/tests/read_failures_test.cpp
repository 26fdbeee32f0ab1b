// Why a read failed, as the user reads it: every read through the real
// dispatcher, over a saved connection to the test server behind the loopback
// proxy. The server's time limit and a refusal with its code name are
// answered by the proxy in MongoDB 7.0's shape (FerretDB 1.24.2 cannot be
// made to run out of time on demand); FerretDB's own refusal of an
// expression it does not implement is read from FerretDB itself.
#include "db/read_failures.hpp"

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "ids.hpp"

namespace velnor {
namespace {

namespace json = boost::json;

constexpr const char* kTimeLimitReply =
    R"({"ok": 0.0, "errmsg": "operation exceeded time limit", "code": 50,
        "codeName": "MaxTimeMSExpired"})";
constexpr const char* kRefusalReply =
    R"({"ok": 0.0, "errmsg": "$expr operator $and is not implemented", "code": 238,
        "codeName": "NotImplemented"})";

class ReadFailures : public test::AdminFixture {
 protected:
  json::object target() const {
    return {{"id", id_}, {"database", database_}, {"collection", "c"}};
  }
  json::object find(const std::string& filter) const {
    auto args = target();
    args["filter"] = filter;
    args["sort"] = "{total: -1}";
    args["projection"] = "{}";
    args["limit"] = 25;
    args["skip"] = 0;
    args["fromEnd"] = false;
    args["budgetMib"] = 16;
    args["requestId"] = ids::new_uuid_v4();
    return args;
  }
  // The text of an answer: the error, or the value when the read succeeded.
  std::string outcome(const bridge::Answer& answer) {
    if (answer.ok) return answer.json;
    return error_of(answer);
  }
};

TEST_F(ReadFailures, TimeLimitsAndRefusalsSayWhy) {
  insert("c", {driver::Document::from_json(R"({"total": 1})").value()});
  struct Read {
    const char* name;
    const char* call;     // the command the page calls
    const char* command;  // what the read sends the server
    std::function<json::object()> args;
    const char* time_limit;
    const char* refused;
  };
  auto with = [this](json::object extra) {
    auto args = target();
    for (auto& [key, value] : extra) args[key] = value;
    return args;
  };
  const Read reads[] = {
      {"a query's first page", "start_query", "find",
       [this] { return find("{status: \"shipped\"}"); },
       "The query reached the server's 5-second time limit before its documents were read. "
       "Narrow the filter, or sort by an indexed field.",
       "could not query MongoDB documents: $expr operator $and is not implemented "
       "(code 238 NotImplemented)"},
      {"the count beside a page", "count_query", "aggregate",
       [&] {
         return with({{"filter", "{status: \"shipped\"}"}});
       },
       R"({"count":null})",
       "could not count MongoDB documents: $expr operator $and is not implemented "
       "(code 238 NotImplemented)"},
      {"a bulk change's count", "count_bulk_update", "aggregate",
       [&] {
         return with({{"filter", "{a: 1}"}, {"path", json::array{"a"}}});
       },
       "null",
       "could not count matching documents: $expr operator $and is not implemented "
       "(code 238 NotImplemented)"},
      {"collection statistics", "collection_statistics", "aggregate", [&] { return with({}); },
       "Reading collection statistics timed out. Try refreshing.",
       "Could not read collection statistics: $expr operator $and is not implemented "
       "(code 238 NotImplemented)."},
      {"a schema sample", "analyze_schema", "find",
       [&] {
         return with({{"sampleSize", 10}});
       },
       "Schema analysis timed out. Try a smaller sample.",
       "Could not analyze the schema: $expr operator $and is not implemented "
       "(code 238 NotImplemented)."},
      {"users", "access_info", "usersInfo",
       [this] {
         return json::object{{"id", id_}, {"database", "admin"}, {"kind", "user"}};
       },
       "Reading users/roles timed out.",
       "Could not read users and roles: $expr operator $and is not implemented "
       "(code 238 NotImplemented)."},
  };
  for (const Read& read : reads) {
    proxy_->clear_answers();
    proxy_->answer_command(read.command, kTimeLimitReply);
    auto timed = call(read.call, read.args());
    // A count past its time limit is an unknown count, not a failure.
    EXPECT_EQ(outcome(timed), read.time_limit) << read.name;
    proxy_->clear_answers();
    proxy_->answer_command(read.command, kRefusalReply);
    EXPECT_EQ(error_of(call(read.call, read.args())), read.refused) << read.name;
  }
  proxy_->clear_answers();
  // The query's page still comes when nothing stands in the way.
  EXPECT_TRUE(call("start_query", find("{}")).ok);
}

TEST_F(ReadFailures, TheServersOwnRefusalIsShownWithItsCodeName) {
  insert("c", {driver::Document::from_json(R"({"a": 1, "b": 2})").value()});
  // FerretDB 1.24.2 has no $and inside $expr: it refuses the find itself.
  const std::string text =
      error_of(call("start_query", find(R"({$expr: {$and: [{$eq: ["$a", 1]}, true]}})")));
  EXPECT_TRUE(text.starts_with("could not query MongoDB documents: ")) << text;
  EXPECT_TRUE(text.ends_with("(code 238 NotImplemented)")) << text;
  EXPECT_NE(text.find("$and"), std::string::npos) << text;
}

TEST(ReadFailureTexts, OnlyTheServersAnswerIsShown) {
  const read_failures::Texts texts{"fixed text", "Could not read", "Time limit."};
  auto error = [](std::uint32_t domain, std::uint32_t code, const char* message,
                  const char* reply) {
    bson_error_t e;
    bson_set_error(&e, domain, code, "%s", message);
    auto document = driver::Document::from_json(reply);
    return driver::Error::from(e, document ? &document->get() : nullptr);
  };
  struct Case {
    const char* name;
    driver::Error error;
    const char* text;
  };
  const Case cases[] = {
      {"the server's time limit", error(MONGOC_ERROR_SERVER, 50, "exceeded", "{}"), "Time limit."},
      {"another time limit", error(MONGOC_ERROR_SERVER, 262, "exceeded", "{}"), "Time limit."},
      {"a refusal: the reply's own message and code name",
       error(MONGOC_ERROR_SERVER, 13, "driver copy",
             R"({"ok": 0, "errmsg": "not authorized on shop", "codeName": "Unauthorized"})"),
       "Could not read: not authorized on shop (code 13 Unauthorized)."},
      {"a refusal without a reply", error(MONGOC_ERROR_SERVER, 2, "bad value", "{}"),
       "Could not read: bad value (code 2)."},
      {"the network", error(MONGOC_ERROR_STREAM, 50, "socket error or timeout", "{}"),
       "fixed text"},
      {"the driver's own failure",
       error(MONGOC_ERROR_SERVER_SELECTION, 13053, "No suitable servers found", "{}"),
       "fixed text"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failures::describe(c.error, texts), c.text) << c.name;
  // A message longer than 400 characters is cut, at a character.
  const std::string long_message(399, 'x');
  auto cut = error(MONGOC_ERROR_SERVER, 2, (long_message + "éé").c_str(), "{}");
  EXPECT_EQ(read_failures::describe(cut, {"", "lower", ""}),
            "lower: " + long_message + "é… (code 2)");
}

}  // namespace
}  // namespace velnor
