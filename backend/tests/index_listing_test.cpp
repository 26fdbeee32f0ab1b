// Listing and rebuilding indexes through the command dispatcher against the
// test server (FerretDB on loopback) and the real driver. FerretDB ignores
// includeBuildUUIDs, sends no "ns", answers $indexStats with 238
// (NotImplemented) and never reports an index being built, a clustered
// index, shard rows or usage counts: those answers come from the test proxy
// in MongoDB 7.0's reply shapes (answered outright, or a real reply
// rewritten), read by the real driver. The proxy also stalls commands and
// holds replies, so that the statistics limits and a disconnect in the
// middle of a rebuild happen for real.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>

#include "admin_fixture.hpp"
#include "db/indexes.hpp"
#include "db/native.hpp"
#include "db/write_policy.hpp"

namespace velnor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kTail =
    R"(The original definition was { "v": 2, "key": { "a": 1 }, "name": "a_1" }.)";
const std::string kChangedUnknown =
    "The connection changed or the request took too long, so the outcome is unknown. Refresh the "
    "list to check.";

// Replaces the Nth reply of a command by the Nth fixture; an empty fixture
// (or one past the end) lets the server's reply through.
testing::TcpProxy::ReplyEdit in_turn(std::vector<std::string> fixtures) {
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  return [fixtures = std::move(fixtures), count](const driver::Document& reply) {
    const std::size_t n = count->fetch_add(1);
    if (n >= fixtures.size() || fixtures[n].empty()) return reply;
    return *driver::Document::from_json(fixtures[n]);
  };
}

// A definition as the listing writes it (the value model's form).
std::string spec(const std::string& extended_json) {
  auto document = driver::Document::from_json(extended_json);
  EXPECT_TRUE(document) << extended_json;
  if (!document) return {};
  return bson_value::to_json(*native::from_native(document->get()));
}

std::string refusal(int code, const std::string& message = "refused") {
  return R"({"ok": 0.0, "errmsg": )" + json::serialize(json::string(message)) + R"(, "code": )" +
         std::to_string(code) + R"(, "codeName": "X"})";
}

class IndexListing : public test::AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    recorder_->names = {"listIndexes", "aggregate", "createIndexes", "dropIndexes"};
    insert("c", {*driver::Document::from_json(R"({"_id": 1, "a": 1, "b": 1})")});
  }

  void run_direct(const std::string& command) {
    auto popped = direct_->pop();
    ASSERT_TRUE(popped);
    auto done = (*popped)->command(database_.c_str(), driver::Document::from_json(command)->get());
    ASSERT_TRUE(done) << done.error().message;
  }
  void add_index(const std::string& spec) {
    run_direct(R"({"createIndexes": "c", "indexes": [)" + spec + "]}");
  }
  std::vector<std::string> index_names() {
    auto popped = direct_->pop();
    auto listed = indexes::list_on(**popped, database_, "c");
    EXPECT_TRUE(listed);
    std::vector<std::string> out;
    if (listed) {
      for (const auto& entry : *listed) out.push_back(indexes::name_of(entry.definition.get()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  bridge::Answer list(const std::string& database, const std::string& collection) {
    return call("list_indexes", {{"id", id_}, {"database", database}, {"collection", collection}});
  }
  json::array listed() {
    auto answer = list(database_, "c");
    EXPECT_TRUE(answer.ok) << answer.json;
    if (!answer.ok) return {};
    return json::parse(answer.json).as_array();
  }
  bridge::Answer rebuild(const std::string& name, json::object changes = {}) {
    return call("rebuild_index", {{"id", id_},
                                  {"database", database_},
                                  {"collection", "c"},
                                  {"name", name},
                                  {"definition", test::index_definition(std::move(changes))}});
  }
  static std::string change(std::string_view status, std::string_view message) {
    // Write protection's refusal is told without the marker that opens it.
    const std::string shown =
        status == "blocked" ? write_policy::reason(message) : std::string(message);
    return R"({"status":")" + std::string(status) + R"(","message":)" +
           json::serialize(json::string(shown)) + "}";
  }
  // The same with the server's code and its name.
  static std::string coded(std::string_view status, int code, std::string_view name,
                           std::string_view message) {
    return R"({"status":")" + std::string(status) + R"(","code":)" + std::to_string(code) +
           R"(,"codeName":)" + json::serialize(json::string(name)) + R"(,"message":)" +
           json::serialize(json::string(message)) + "}";
  }
  // The reply of listIndexes or an aggregate whose first batch is `rows`.
  std::string batch(const std::string& rows, std::int64_t id = 0) {
    return R"({"cursor": {"id": {"$numberLong": ")" + std::to_string(id) + R"("}, "ns": ")" +
           database_ + R"(.c", "firstBatch": [)" + rows + R"(]}, "ok": 1.0})";
  }
  // The names of the commands sent, in order.
  std::vector<std::string> sent_names() {
    std::vector<std::string> out;
    for (const auto& command : recorder_->taken()) {
      out.emplace_back(json::parse(command).as_object().begin()->key());
    }
    return out;
  }
};

TEST_F(IndexListing, LiveDefinitionsWithSizesAndRefusedUsage) {
  add_index(
      R"({"key": {"a": 1}, "name": "a_1"}, {"key": {"b": -1}, "name": "b_-1", "unique": true})");
  recorder_->taken();
  const json::array indexes = listed();
  ASSERT_EQ(indexes.size(), 3u);
  // FerretDB's sizes; $indexStats answers 238, so usage is null for all.
  EXPECT_EQ(json::serialize(indexes[1]),
            R"({"name":"a_1","spec":)" + spec(R"({"v": 2, "key": {"a": 1}, "name": "a_1"})") +
                R"(,"building":false,"size":4096,"accesses":null,"accessesSince":null})");
  EXPECT_EQ(indexes[2].at("name"), "b_-1");
  EXPECT_EQ(json::serialize(indexes[2].at("spec")),
            spec(R"({"v": 2, "key": {"b": -1}, "name": "b_-1", "unique": true})"));
  EXPECT_EQ(indexes[0].at("name"), "_id_");
  const auto sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"({ "listIndexes" : "c", "includeBuildUUIDs" : true })");
  // The two statistics reads, in either order.
  std::set<std::string> stats(sent.begin() + 1, sent.end());
  const std::string tail =
      R"( } ], "cursor" : { "batchSize" : { "$numberInt" : "1000" } }, "maxTimeMS" : { "$numberInt" : "4000" } })";
  EXPECT_EQ(
      stats,
      (std::set<std::string>{
          R"({ "aggregate" : "c", "pipeline" : [ { "$indexStats" : {  })" + tail,
          R"({ "aggregate" : "c", "pipeline" : [ { "$collStats" : { "storageStats" : {  } })" +
              tail}));

  // Names are checked by the query rules only: system collections and the
  // admin database may be listed (FerretDB has no admin.system.users).
  EXPECT_EQ(error_of(list("admin", "system.users")), "The collection no longer exists.");
  EXPECT_EQ(error_of(list(database_, "missing")), "The collection no longer exists.");
  recorder_->taken();
  EXPECT_EQ(error_of(list("a.b", "c")), "invalid MongoDB database name");
  EXPECT_EQ(error_of(list(database_, "x$y")), "invalid MongoDB collection name");
  EXPECT_TRUE(recorder_->taken().empty());
}

TEST_F(IndexListing, ListingAnswersTheTestServerCannotGive) {
  const std::string built = R"({"v": 2, "key": {"_id": 1}, "name": "_id_", "ns": "x.c"})";
  // An index being built stands under "spec"; a buildUUID without a
  // document spec is a definition of its own.
  proxy_->answer_command(
      "listIndexes",
      batch(built + R"(, {"buildUUID": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==",
          "subType": "04"}}, "spec": {"v": 2, "key": {"a": 1}, "name": "a_1", "ns": "x.c"}},
          {"buildUUID": 7, "spec": "odd", "name": "odd"})"));
  json::array indexes = listed();
  ASSERT_EQ(indexes.size(), 3u);
  EXPECT_EQ(json::serialize(indexes[0].at("spec")),
            spec(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"));
  EXPECT_EQ(indexes[1].at("building"), true);
  EXPECT_EQ(json::serialize(indexes[1].at("spec")),
            spec(R"({"v": 2, "key": {"a": 1}, "name": "a_1"})"));
  EXPECT_EQ(indexes[2].at("building"), false);
  EXPECT_EQ(json::serialize(indexes[2].at("spec")),
            spec(R"({"buildUUID": 7, "spec": "odd", "name": "odd"})"))
      << "the whole entry is the definition";
  proxy_->clear_answers();

  // A server that refuses includeBuildUUIDs lists through a plain retry.
  add_index(R"({"key": {"a": 1}, "name": "a_1"})");
  recorder_->taken();
  proxy_->rewrite_replies({"listIndexes"}, in_turn({refusal(9, "unknown option")}));
  indexes = listed();
  ASSERT_EQ(indexes.size(), 2u);
  for (const auto& index : indexes) EXPECT_EQ(index.at("building"), false);
  auto sent = recorder_->taken();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1], R"({ "listIndexes" : "c" })");
  proxy_->clear_rewrites();

  // Codes with their own sentence are not retried; others are, and the
  // server's message is cut to 400 characters.
  const std::string long_message(401, 'm');
  const std::vector<std::tuple<int, std::string, std::size_t>> refusals = {
      {13, "You are not authorized to list this collection's indexes.", 1},
      {26, "The collection no longer exists.", 1},
      {166,
       "Views have no indexes of their own; they use the indexes of the collections they read.", 1},
      {2, "Could not list indexes: " + std::string(400, 'm') + "\xE2\x80\xA6", 2},
  };
  for (const auto& [code, text, commands] : refusals) {
    proxy_->answer_command("listIndexes", refusal(code, long_message));
    EXPECT_EQ(error_of(list(database_, "c")), text) << code;
    EXPECT_EQ(sent_names(), std::vector<std::string>(commands, "listIndexes")) << code;
  }
  // A reply without its batch is no listing; a value the value model cannot
  // carry fails the whole list.
  proxy_->answer_command("listIndexes", R"({"cursor": {"id": 0, "ns": "x.c"}, "ok": 1.0})");
  EXPECT_EQ(error_of(list(database_, "c")), indexes::kListFailed);
  proxy_->answer_command(
      "listIndexes",
      batch(built + R"(, {"v": 2, "key": {"a": 1}, "name": "a_1", "x": {"$symbol": "s"}})"));
  EXPECT_EQ(error_of(list(database_, "c")), indexes::kUnsupportedDefinition);
  proxy_->clear_answers();
  proxy_->cut();
  proxy_->refuse(true);
  EXPECT_EQ(error_of(list(database_, "c")), indexes::kListFailed);
  proxy_->refuse(false);
}

TEST_F(IndexListing, StatisticsFromShardRowsAndUsageRows) {
  add_index(R"({"key": {"a": 1}, "name": "a_1"}, {"key": {"b": 1}, "name": "b_1"})");
  const std::string sizes =
      batch(R"({"shard": "s0", "storageStats": {"indexSizes": {"_id_": 4096, "a_1": 4096}}},
               {"shard": "s1", "storageStats": {"indexSizes": {"_id_": 4096.9, "a_1": 4096}}},
               {"shard": "s2", "storageStats": "none"})");
  const auto usage = [&](std::int64_t cursor) {
    return batch(
        R"({"name": "a_1", "accesses": {"ops": 3, "since": {"$date": "2026-03-02T10:00:00Z"}}},
                    {"name": "a_1", "accesses": {"ops": {"$numberLong": "4"},
                                                 "since": {"$date": "2026-03-01T08:30:00.250Z"}}},
                    {"name": "_id_", "accesses": {"ops": "many", "since": "then"}},
                    {"name": 5, "accesses": {"ops": 9}})",
        cursor);
  };
  // FerretDB answers $collStats and refuses $indexStats: each reply is told
  // apart by its shape and replaced by a sharded deployment's.
  const auto answer_stats = [&](std::string usage_reply) {
    proxy_->rewrite_replies({"aggregate"}, [=](const driver::Document& reply) {
      bson_iter_t it;
      const bool refused =
          bson_iter_init_find(&it, &reply.get(), "ok") && bson_iter_as_double(&it) == 0;
      return *driver::Document::from_json(refused ? usage_reply : sizes);
    });
  };
  answer_stats(usage(0));
  json::array indexes = listed();
  ASSERT_EQ(indexes.size(), 3u);
  EXPECT_EQ(indexes[0].at("size"), 8192) << "4096 + 4096.9 truncated";
  EXPECT_EQ(indexes[0].at("accesses"), 0);
  EXPECT_EQ(indexes[0].at("accessesSince"), nullptr);
  EXPECT_EQ(indexes[1].at("size"), 8192);
  EXPECT_EQ(indexes[1].at("accesses"), 7);
  EXPECT_EQ(indexes[1].at("accessesSince"), "2026-03-01T08:30:00.25Z");
  // A name missing from both maps: null for that index only.
  EXPECT_EQ(indexes[2].at("size"), nullptr);
  EXPECT_EQ(indexes[2].at("accesses"), nullptr);

  // A usage batch that is not the whole answer would undercount.
  answer_stats(usage(77));
  indexes = listed();
  EXPECT_EQ(indexes[1].at("size"), 8192);
  EXPECT_EQ(indexes[1].at("accesses"), nullptr);
  EXPECT_EQ(indexes[1].at("accessesSince"), nullptr);
  proxy_->clear_rewrites();
}

TEST_F(IndexListing, StalledStatisticsCostFiveSecondsTogether) {
  add_index(R"({"key": {"a": 1}, "name": "a_1"})");
  proxy_->stall_command("aggregate");
  const auto started = std::chrono::steady_clock::now();
  const json::array indexes = listed();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(indexes.size(), 2u);
  for (const auto& index : indexes) {
    EXPECT_EQ(index.at("size"), nullptr);
    EXPECT_EQ(index.at("accesses"), nullptr);
  }
  // Both reads waited their 5 seconds side by side, not one after the other.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 9s);
  EXPECT_EQ(proxy_->held(), 2u);
}

TEST(IndexMerges, NumbersAndDates) {
  const auto rows = [](const std::string& json) {
    std::vector<driver::Document> out;
    const boost::json::value parsed = boost::json::parse(json);
    for (const auto& value : parsed.as_array()) {
      auto document = driver::Document::from_json(boost::json::serialize(value));
      EXPECT_TRUE(document) << boost::json::serialize(value);
      if (document) out.push_back(std::move(*document));
    }
    return out;
  };
  const auto sizes = indexes::merge_sizes(rows(
      R"([{"storageStats": {"indexSizes": {"a": {"$numberDouble": "NaN"}, "b": {"$numberDouble": "1e300"}, "c": {"$numberDouble": "-1e300"}, "d": "x"}}},
          {"storageStats": {"indexSizes": {"b": 5}}}])"));
  EXPECT_EQ(sizes, (indexes::SizeMap{{"a", 0},
                                     {"b", std::numeric_limits<std::int64_t>::max()},
                                     {"c", std::numeric_limits<std::int64_t>::min()}}));
  auto infos = indexes::infos({}, std::nullopt, std::nullopt);
  ASSERT_TRUE(infos);
  EXPECT_EQ(indexes::to_json(*infos), "[]");
}

TEST(IndexDefinitionText, OneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"v": 2, "key": {"a": 1}, "name": "a_1"})",
       R"({ "v": 2, "key": { "a": 1 }, "name": "a_1" })"},
      {R"({})", "{}"},
      {R"({"k": {}, "w": [1, {"x": "y\"z"}], "e": [], "b": true, "d": 1.5, "l": {"$numberLong": "5"}})",
       R"({ "k": {}, "w": [ 1, { "x": "y\"z" } ], "e": [], "b": true, "d": 1.5, "l": 5 })"},
      {R"({"t": {"$date": "2026-01-02T03:04:05Z"}, "o": {"$oid": "0123456789abcdef01234567"}})",
       R"({ "t": { "$date" : "2026-01-02T03:04:05Z" }, "o": { "$oid" : "0123456789abcdef01234567" } })"},
  };
  for (const auto& [document, text] : cases) {
    EXPECT_EQ(indexes::definition_text(driver::Document::from_json(document)->get()), text);
  }
}

// ---- Rebuild

TEST_F(IndexListing, RebuildLive) {
  add_index(R"({"key": {"a": 1}, "name": "a_1"})");
  recorder_->taken();
  // A new name builds first.
  auto answer =
      rebuild("a_1", {{"keys", json::array{json::object{{"field", "b"}, {"kind", "asc"}}}}});
  EXPECT_EQ(answer.json, change("applied", "Built index b_1, then dropped a_1."));
  EXPECT_EQ(sent_names(),
            (std::vector<std::string>{"listIndexes", "createIndexes", "dropIndexes"}));
  EXPECT_EQ(index_names(), (std::vector<std::string>{"_id_", "b_1"}));

  // The same key under a new name: FerretDB's 85, then drop first.
  add_index(R"({"key": {"a": 1}, "name": "a_1"})");
  recorder_->taken();
  answer = rebuild("a_1", {{"name", "x"}});
  EXPECT_EQ(answer.json, change("applied", "Rebuilt index x."));
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"listIndexes", "createIndexes", "dropIndexes",
                                                    "createIndexes"}));
  EXPECT_EQ(index_names(), (std::vector<std::string>{"_id_", "b_1", "x"}));

  // The same name with an option FerretDB refuses (238): the old index is
  // put back and the answer is the server's refusal, in its words.
  run_direct(R"({"dropIndexes": "c", "index": "x"})");
  add_index(R"({"key": {"a": 1}, "name": "a_1"})");
  recorder_->taken();
  answer = rebuild("a_1", {{"hidden", true}});
  EXPECT_EQ(answer.json,
            coded("rejected", 238, "NotImplemented",
                  "Index option \"hidden\" is not implemented yet. The original index a_1 was "
                  "restored."));
  const auto sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3],
            R"({ "createIndexes" : "c", "indexes" : [ { "key" : { "a" : )"
            R"({ "$numberInt" : "1" } }, "name" : "a_1" } ], "writeConcern" : { "w" : "majority", )"
            R"("wtimeout" : { "$numberInt" : "10000" } } })")
      << "the restore sends the listed definition, less its index version";
  EXPECT_EQ(index_names(), (std::vector<std::string>{"_id_", "a_1", "b_1"}));

  // The _id index and unknown names send nothing.
  EXPECT_EQ(rebuild("_id_").json,
            change("not_sent", "The _id index cannot be changed or dropped."));
  EXPECT_EQ(rebuild("*").json, change("not_sent", "Choose an index from the list."));
  EXPECT_TRUE(recorder_->taken().empty());
  EXPECT_EQ(rebuild("gone").json,
            change("conflict", "Index gone no longer exists. Refresh the list."));
  EXPECT_EQ(sent_names(), std::vector<std::string>{"listIndexes"});
}

TEST_F(IndexListing, RebuildStopsAtTheListing) {
  // A clustered index and one still being built, as MongoDB lists them.
  proxy_->answer_command(
      "listIndexes",
      batch(R"({"v": 2, "key": {"_id": 1}, "name": "cl", "unique": true, "clustered": true},
               {"buildUUID": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "04"}},
                "spec": {"v": 2, "key": {"a": 1}, "name": "a_1"}})"));
  EXPECT_EQ(rebuild("cl").json, change("not_sent", "A clustered index cannot be changed."));
  EXPECT_EQ(rebuild("a_1").json,
            change("conflict", "Index a_1 no longer exists. Refresh the list."));
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"listIndexes", "listIndexes"}));
  // A listing the server refused outright: the rebuild was never sent, and
  // the server's code and words say why; any other failed listing is a
  // rebuild never sent.
  proxy_->answer_command("listIndexes", refusal(13));
  EXPECT_EQ(rebuild("a_1").json, coded("rejected", 13, "X", "refused"));
  proxy_->answer_command("listIndexes", refusal(91, "shutting down"));
  EXPECT_EQ(rebuild("a_1").json, change("not_sent", "Could not list indexes: shutting down"));
}

TEST_F(IndexListing, RebuildAnswersAlongTheWay) {
  // Each case: the index changes the server sees, with its replies to
  // createIndexes and dropIndexes replaced in turn ("" lets the real reply
  // through); then the answer, word for word.
  const std::string unknown = refusal(91, "shutting down");
  const std::string rejected = refusal(67, "bad spec");
  const std::string wce =
      R"({"ok": 1.0, "writeConcernError": {"code": 64, "errmsg": "waiting for replication timed out"}})";
  struct Case {
    std::string label;
    json::object changes;
    std::vector<std::string> creates, drops;
    std::string expected;
  };
  const json::object renamed{{"name", "n"},
                             {"keys", json::array{json::object{{"field", "b"}, {"kind", "asc"}}}}};
  const json::object same{{"unique", true}};
  const std::vector<Case> cases = {
      {"build first: creation unknown",
       renamed,
       {unknown},
       {},
       change("unknown",
              "Index n is still building on the server, or its outcome is unknown; a_1 was not "
              "dropped. Refresh the list to check.")},
      {"build first: creation rejected",
       renamed,
       {rejected},
       {},
       coded("rejected", 67, "X", "bad spec")},
      {"build first: drop unknown",
       renamed,
       {},
       {wce},
       change("unknown",
              "Built index n, but whether a_1 was dropped is unknown. Refresh the list to check.")},
      {"build first: drop rejected",
       renamed,
       {},
       {refusal(27, "index not found")},
       change("partial",
              "Built index n, but a_1 could not be dropped: index not found (code 27 X) Drop it "
              "yourself "
              "when "
              "ready.")},
      {"drop first: drop unknown",
       same,
       {},
       {unknown},
       change("unknown",
              "Whether index a_1 was dropped is unknown, so the new definition was not built. "
              "Refresh the list to check. " +
                  kTail)},
      {"drop first: drop rejected 27",
       same,
       {},
       {refusal(27)},
       coded("conflict", 27, "X", "Index a_1 no longer exists. Refresh the list.")},
      {"drop first: drop rejected", same, {}, {rejected}, coded("rejected", 67, "X", "bad spec")},
      {"drop first: creation unknown",
       same,
       {wce},
       {},
       change("unknown",
              "Dropped index a_1; the new definition is still building on the server, or its "
              "outcome is unknown. Refresh the list to check. " +
                  kTail)},
      {"restore unknown",
       same,
       {rejected, unknown},
       {},
       change("unknown",
              "MongoDB rejected the new definition (bad spec (code 67 X)), and the original index "
              "a_1 is "
              "still being restored or its outcome is unknown. Refresh the list to check. " +
                  kTail)},
      {"restore rejected",
       same,
       {rejected, refusal(67, "no room")},
       {},
       change("partial",
              "MongoDB rejected the new definition (bad spec (code 67 X)), and restoring the "
              "original index "
              "a_1 also failed (no room (code 67 X)). The index is gone. " +
                  kTail)},
  };
  for (const auto& c : cases) {
    run_direct(R"({"dropIndexes": "c", "index": "*"})");
    add_index(R"({"key": {"a": 1}, "name": "a_1"})");
    proxy_->rewrite_replies({"createIndexes"}, in_turn(c.creates));
    proxy_->rewrite_replies({"dropIndexes"}, in_turn(c.drops));
    const auto answer = rebuild("a_1", c.changes);
    EXPECT_EQ(answer.json, c.expected) << c.label;
    proxy_->clear_rewrites();
  }
}

TEST_F(IndexListing, RebuildPermitsAndTheWrapper) {
  add_index(R"({"key": {"a": 1}, "name": "a_1"})");
  recorder_->taken();
  // An allowance that ends at the Nth re-check of the permit.
  auto& policy = state_.registry->write_policy();
  ASSERT_TRUE(policy.set(id_, Protection{true, {}, {}}));
  const std::string refused(write_policy::kPermissionChanged);
  // Inside the sentence of a partial rebuild, without protection's marker.
  const std::string reason = write_policy::reason(refused);
  const auto revoke_at = [&](int n) {
    ASSERT_TRUE(policy.allow(Scope::make(id_), 5));
    auto calls = std::make_shared<std::atomic<int>>(0);
    state_.registry->set_write_pause([this, calls, n, &policy] {
      if (++*calls == n) {
        ASSERT_TRUE(policy.revoke(id_));
      }
    });
  };
  const json::object same{{"unique", true}};
  const json::object renamed{{"name", "n"},
                             {"keys", json::array{json::object{{"field", "b"}, {"kind", "asc"}}}}};
  struct Case {
    int revoke_at;
    json::object changes;
    std::string expected;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {1, same, change("blocked", refused), {"listIndexes"}},
      {2, same, change("blocked", refused), {"listIndexes"}},
      {3,
       same,
       change("partial", "Dropped index a_1; replacement was not built. " + reason + " " + kTail),
       {"listIndexes", "dropIndexes"}},
      {2,
       renamed,
       change("partial", "Built index n; a_1 was not dropped. " + reason),
       {"listIndexes", "createIndexes"}},
  };
  for (const auto& c : cases) {
    run_direct(R"({"dropIndexes": "c", "index": "*"})");
    add_index(R"({"key": {"a": 1}, "name": "a_1"})");
    recorder_->taken();
    revoke_at(c.revoke_at);
    EXPECT_EQ(rebuild("a_1", c.changes).json, c.expected) << c.revoke_at;
    EXPECT_EQ(sent_names(), c.sent) << c.revoke_at;
  }
  // The new definition refused, then the restore blocked.
  run_direct(R"({"dropIndexes": "c", "index": "*"})");
  add_index(R"({"key": {"a": 1}, "name": "a_1"})");
  revoke_at(4);
  EXPECT_EQ(
      rebuild("a_1", {{"hidden", true}}).json,
      change("partial", "Dropped index a_1; replacement failed and restoration was blocked. " +
                            reason + " " + kTail));
  EXPECT_EQ(index_names(), (std::vector<std::string>{"_id_"}));
  state_.registry->set_write_pause({});
  ASSERT_TRUE(policy.set(id_, Protection{false, {}, {}}));

  // A disconnect while the drop-first creation runs: the wrapper's answer,
  // still followed by the only record of the old definition.
  add_index(R"({"key": {"a": 1}, "name": "a_1"})");
  proxy_->hold_reply("createIndexes");
  auto pending = std::async(std::launch::async, [&] { return rebuild("a_1", same); });
  ASSERT_TRUE(proxy_->wait_for_held_replies(1));
  ASSERT_TRUE(test::run_task(state_.registry->disconnect(id_)));
  proxy_->cut();
  EXPECT_EQ(pending.get().json, change("unknown", kChangedUnknown + " " + kTail));
}

}  // namespace
}  // namespace velnor
