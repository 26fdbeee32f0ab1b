// Creating, dropping and modifying indexes through the command dispatcher
// against the test server (FerretDB on loopback) and the real driver, with
// the command documents seen by the driver's command monitoring. FerretDB
// has no collMod and no hidden, TTL, text or hashed indexes, and never
// answers a write-concern error or the uncertain codes: those answers come
// from the test proxy answering in MongoDB 7.0's reply shapes, read by the
// real driver. The proxy also holds replies, so that a lost reply, a
// disconnect mid-command and the time limits happen for real.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include "admin_fixture.hpp"
#include "await_support.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/connections.hpp"
#include "db/driver.hpp"
#include "db/indexes.hpp"
#include "db/lifecycle.hpp"
#include "db/write_policy.hpp"
#include "ids.hpp"
#include "runtime.hpp"
#include "server_refusals.hpp"
#include "tcp_proxy.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

using test::run;

// Checks what create_index, drop_index and modify_index answer, what they send and what the server
// holds afterwards. The fixture calls them through a dispatcher over a connection that runs
// through a proxy, which can script, hold or cut replies, while a Recorder on that connection
// collects the index commands. A second client goes straight to the server to seed documents and
// list index names, so effects are checked apart from the answers. Expected answers are built as
// whole JSON strings, so field order counts. Taking the recorded commands also empties the list,
// which keeps each step's counts separate.
std::string answer(std::string_view status, std::string_view message) {
  // Write protection's refusal is told without the marker that opens it.
  const std::string shown =
      status == "blocked" ? write_policy::reason(message) : std::string(message);
  return R"({"ok":true,"value":{"status":")" + std::string(status) + R"(","message":)" +
         json::serialize(json::string(shown)) + "}}";
}
// An answer with the server's code and its name.
std::string coded(std::string_view status, int code, std::string_view name,
                  std::string_view message) {
  // The code stands unquoted between status and message, the order in which a server refusal is
  // expected.
  return R"({"ok":true,"value":{"status":")" + std::string(status) + R"(","code":)" +
         std::to_string(code) + R"(,"codeName":)" + json::serialize(json::string(name)) +
         R"(,"message":)" + json::serialize(json::string(message)) + "}}";
}
// A change refused before anything was sent, and why.
std::string not_sent(std::string_view reason) { return answer("not_sent", reason); }
// Here ok is false: the arguments could not be read at all. A change that was understood but
// refused has ok true and tells the refusal in its status.
std::string error_answer(std::string_view text) {
  return R"({"ok":false,"error":)" + json::serialize(json::string(text)) + "}";
}

// Expected when the connection is disconnected under a running command. The three texts after it
// name the index and are expected when the command's own reply is lost, late or uncertain.
const std::string kChangedUnknown =
    "The connection changed or the request took too long, so the outcome is unknown. Refresh the "
    "list to check.";
const std::string kCreateUnknown =
    "Index a_1 is still building on the server, or its outcome is unknown. Refresh the list to "
    "check.";
const std::string kDropUnknown =
    "Whether index a_1 was dropped is unknown. Refresh the list to check.";
const std::string kModifyUnknown =
    "Whether index a_1 changed is unknown. Refresh the list to check.";
// Expected with code 27 for both a drop and a modify, in place of the server's own message.
const std::string kMissing = "Index a_1 no longer exists. Refresh the list.";

// The index commands the driver starts, as canonical Extended JSON without
// the fields that change from run to run.
struct Recorder : std::enable_shared_from_this<Recorder> {
  // The observer may run on another thread than the one that calls taken(), as in the tests that
  // start a command with std::async.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> commands;

  // The callback holds a strong reference, so the recorder lives as long as the client may call
  // it. shared_from_this() needs a Recorder already owned by a shared_ptr, which is why SetUp uses
  // make_shared.
  driver::CommandObserver observer() {
    return [self = shared_from_this()](std::string_view, std::string_view name,
                                       const driver::Document& command) {
      static const std::set<std::string_view> kept_names = {"createIndexes", "dropIndexes",
                                                            "collMod"};
      // Other commands, such as those of the running query, are passed over, so the sizes checked
      // in the tests count index commands only.
      if (kept_names.count(name) == 0) return;
      bson_t kept = BSON_INITIALIZER;
      // The noinit variant appends to a document that must already be initialised, as kept is. The
      // excluded fields hold session data or the database name, which differs in each run; the
      // null ends the list of names.
      bson_copy_to_excluding_noinit(&command.get(), &kept, "lsid", "$db", "$clusterTime",
                                    "$readPreference", nullptr);
      // Relaxed JSON prints integers plainly, as in "wtimeout" : 10000, and the expected strings
      // are written that way.
      char* text = bson_as_relaxed_extended_json(&kept, nullptr);
      std::lock_guard lock(self->mutex);
      self->commands.emplace_back(std::string(name), text);
      // libbson allocated the text, so bson_free releases it, after emplace_back has copied it
      // into a std::string.
      bson_free(text);
      bson_destroy(&kept);
    };
  }
  // Hands over the commands and leaves the list empty under one lock, so nothing recorded in
  // between is lost or seen twice.
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(commands, {});
  }
};

// Without changes this describes index a_1 on { a: 1 }, the one that drop() and modify() name by
// default.
json::object definition(json::object changes = {}) {
  return test::index_definition(std::move(changes));
}

class IndexChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto uri = test::mongodb_uri();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    VELNOR_NEEDS(uri && bus != nullptr && *bus != '\0',
                 "needs the test server and a D-Bus session with a secret store");
    static int counter = 0;
    // Process id and counter together, as in ix_4321_2, keep apart both the tests of one process
    // and several processes using the same server.
    database_ = "ix_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    // The proxy needs the server's port alone: atoi starts after the last colon of the URI and
    // stops at the first character that is not a digit.
    proxy_ = std::make_unique<testing::TcpProxy>(
        static_cast<std::uint16_t>(std::atoi(uri->c_str() + uri->rfind(':') + 1)));
    lifecycle_ = ConnectionLifecycle::from_directory(dir_.path());
    recorder_ = std::make_shared<Recorder>();
    // Must be set before connect() below, because the observer is handed over when the client is
    // made.
    lifecycle_->set_connect_function([recorder = recorder_](const std::string& target) {
      return lifecycle::connect_client(target, recorder->observer());
    });
    state_.registry = lifecycle_;
    state_.claims = std::make_shared<JobClaims>();
    auto info = connections::validate_connection_uri(proxy_->uri());
    ASSERT_TRUE(info);
    // The saved URI is the proxy's, so whatever this connection sends passes through it. The id
    // given here is the one call() adds to each request.
    auto saved = run(
        lifecycle_->insert_protected_with_color({"ix", proxy_->uri()}, *info, std::nullopt, false));
    ASSERT_TRUE(saved);
    id_ = saved->id;
    auto connected = run(lifecycle_->connect(id_));
    ASSERT_TRUE(connected) << connected.error();
    // Uses the server's own URI and no observer, so seeding and listing indexes are neither held
    // by the proxy nor recorded.
    direct_ = *driver::Client::create(*uri, {});
    // With 150 documents a query does not end in its first batch; the first test later expects the
    // remaining 50.
    seed("c", 150);
  }

  void TearDown() override {
    // No lifecycle means SetUp ended early and there is nothing to undo.
    if (!lifecycle_) return;
    if (proxy_) {
      // Scripted answers and held replies are let go first, so that the disconnect below does not
      // meet a reply still kept back by a test.
      proxy_->clear_answers();
      proxy_->release();
    }
    (void)run(lifecycle_->disconnect(id_));
    (void)run(lifecycle_->remove(id_));
    if (direct_) {
      auto popped = direct_->pop();
      mongoc_database_t* db = mongoc_client_get_database((*popped)->get(), database_.c_str());
      mongoc_database_drop(db, nullptr);
      mongoc_database_destroy(db);
    }
  }

  // Runs one command to its answer and returns the envelope. The id is always the fixture's, while
  // database and collection are filled in only when absent, which lets a test aim at "admin" or
  // "system.views".
  std::string call(const std::string& name, json::object args) {
    args["id"] = id_;
    if (!args.contains("database")) args["database"] = database_;
    if (!args.contains("collection")) args["collection"] = "c";
    bridge::Dispatcher dispatcher(&state_, nullptr, bridge::all_bodies());
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    // A promise can only be moved; sharing it makes the callback copyable.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    dispatcher.dispatch(name, args, [promise](bridge::Answer answer) {
      promise->set_value(bridge::envelope(answer));
    });
    // The ASSERT macros do not work in a function that returns a value, so a missing answer ends
    // the whole test process instead.
    if (future.wait_for(60s) != std::future_status::ready) std::abort();
    return future.get();
  }
  std::string create(json::object changes = {}) {
    return call("create_index", {{"definition", definition(std::move(changes))}});
  }
  std::string drop(const std::string& name = "a_1") { return call("drop_index", {{"name", name}}); }
  // A null leaves that setting out of the command, which differs from false or 0: modify(nullptr,
  // 0) sends an expiry of 0 seconds and no hidden field.
  std::string modify(json::value hidden, json::value ttl, const std::string& name = "a_1") {
    return call("modify_index", {{"name", name}, {"hidden", hidden}, {"expireAfterSeconds", ttl}});
  }

  void seed(const std::string& collection, int count) {
    auto popped = direct_->pop();
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database_.c_str(), collection.c_str());
    for (int i = 0; i < count; ++i) {
      bson_t doc = BSON_INITIALIZER;
      BSON_APPEND_INT32(&doc, "_id", i);
      BSON_APPEND_INT32(&doc, "a", i);
      ASSERT_TRUE(mongoc_collection_insert_one(coll, &doc, nullptr, nullptr, nullptr));
      bson_destroy(&doc);
    }
    mongoc_collection_destroy(coll);
  }

  // The index names of "c" on the server, sorted.
  std::vector<std::string> index_names() {
    auto popped = direct_->pop();
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database_.c_str(), "c");
    mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(coll, nullptr);
    std::vector<std::string> out;
    const bson_t* index = nullptr;
    while (mongoc_cursor_next(cursor, &index)) {
      bson_iter_t it;
      // The name is copied at once, because the cursor's document is valid only until the next
      // call on the cursor.
      if (bson_iter_init_find(&it, index, "name")) out.emplace_back(bson_iter_utf8(&it, nullptr));
    }
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
    // Sorting makes the result comparable with a fixed list. "_id_" comes before "a_1", since the
    // underscore sorts ahead of lower-case letters.
    std::sort(out.begin(), out.end());
    return out;
  }

  void add_index() {
    ASSERT_EQ(create(), answer("applied", "Created index a_1."));
    // Forgets the createIndexes just sent, so that the test's own counts start from zero.
    recorder_->taken();
  }

  // Members are destroyed in reverse order, so the fixture lets go of the lifecycle before the
  // proxy it connects through and the directory it was made from.
  test::TempDir dir_;
  std::string database_;
  std::unique_ptr<testing::TcpProxy> proxy_;
  std::shared_ptr<ConnectionLifecycle> lifecycle_;
  std::shared_ptr<Recorder> recorder_;
  ManagedState state_;
  std::string id_;
  std::shared_ptr<driver::Client> direct_;
};

// The tail of each expected command: the first closing brace ends the write concern, the second
// the command itself, so this comes last when the string is put together.
const std::string kMajority = R"("writeConcern" : { "w" : "majority", "wtimeout" : 10000 } })";

TEST_F(IndexChangesTest, CreateAndDropForRealWhileAQueryKeepsItsCursor) {
  const std::string query_id = ids::new_uuid_v4();
  // The limit of 10000 lies far above the 150 seeded documents, so it is the batch size that
  // leaves the cursor open. The requestId is used again below as the queryId.
  json::object query{
      {"id", id_},        {"database", database_}, {"collection", "c"},    {"filter", "{}"},
      {"sort", "{}"},     {"projection", "{}"},    {"limit", 10000},       {"skip", 0},
      {"fromEnd", false}, {"budgetMib", 256},      {"requestId", query_id}};
  bridge::Dispatcher dispatcher(&state_, nullptr, bridge::all_bodies());
  dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
  // Returns the bare answer rather than the envelope, so that its JSON can be parsed for the
  // documents.
  const auto raw_call = [&](const std::string& name, const json::object& args) {
    auto promise = std::make_shared<std::promise<bridge::Answer>>();
    auto future = promise->get_future();
    dispatcher.dispatch(name, args, [promise](bridge::Answer a) { promise->set_value(a); });
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  };
  auto first = raw_call("start_query", query);
  ASSERT_TRUE(first.ok) << first.json;

  EXPECT_EQ(create(), answer("applied", "Created index a_1."));
  auto sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 1u);
  // One specification, the majority write concern, no maxTimeMS.
  EXPECT_EQ(sent[0].second, R"({ "createIndexes" : "c", "indexes" : [ { "key" : { "a" : 1 }, )"
                            R"("name" : "a_1" } ], )" +
                                kMajority);
  EXPECT_EQ(index_names(), (std::vector<std::string>{"_id_", "a_1"}));

  // The same index again: equal counts before and after.
  EXPECT_EQ(create(), answer("rejected", "An identical index already exists."));
  // The repeated create did go out, so the refusal is read from the server's reply and not decided
  // beforehand.
  EXPECT_EQ(recorder_->taken().size(), 1u);

  // A text key: the server's own refusal (FerretDB's code 27), not the
  // missing-index text of a drop.
  const std::string text_key = create(
      {{"name", "t"}, {"keys", json::array{json::object{{"field", "b"}, {"kind", "text"}}}}});
  // rfind with position 0 tests for a prefix: status and code are fixed, the server's wording
  // after them is not.
  EXPECT_EQ(text_key.rfind(R"({"ok":true,"value":{"status":"rejected","code":27,)", 0), 0u)
      << text_key;
  EXPECT_EQ(text_key.find("no longer exists"), std::string::npos) << text_key;
  EXPECT_EQ(text_key.find("Index t"), std::string::npos) << text_key;

  // Hidden and TTL indexes: FerretDB's refusal (238) is the error text.
  for (const auto& changes : {json::object{{"name", "h"}, {"hidden", true}},
                              json::object{{"name", "e"}, {"expireAfterSeconds", 60}}}) {
    const std::string refused = create(changes);
    EXPECT_EQ(refused.rfind(R"({"ok":true,"value":{"status":"rejected","code":238,)", 0), 0u)
        << refused;
    // A plain refusal must not be told as an outcome nobody knows.
    EXPECT_EQ(refused.find("unknown"), std::string::npos) << refused;
  }
  // collMod likewise.
  const std::string refused = modify(true, nullptr);
  EXPECT_EQ(refused.rfind(R"({"ok":true,"value":{"status":"rejected","code":238,)", 0), 0u)
      << refused;
  sent = recorder_->taken();
  // The text, hidden and TTL creates and then the collMod, which is therefore entry 3.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].second,
            R"({ "collMod" : "c", "index" : { "name" : "a_1", "hidden" : true }, )" + kMajority);

  EXPECT_EQ(drop(), answer("applied", "Dropped index a_1."));
  sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, R"({ "dropIndexes" : "c", "index" : "a_1", )" + kMajority);
  // Gone already: not the state the drop needs.
  EXPECT_EQ(drop(), coded("conflict", 27, "IndexNotFound", kMissing));
  EXPECT_EQ(index_names(), (std::vector<std::string>{"_id_"}));

  // The query session kept its cursor through every change.
  auto more = raw_call("next_query_batch", {{"queryId", query_id}});
  ASSERT_TRUE(more.ok) << more.json;
  // 150 documents less the 100 of the first batch. A cursor closed by the index changes could not
  // deliver them.
  EXPECT_EQ(json::parse(more.json).at("documents").as_array().size(), 50u);
}

TEST_F(IndexChangesTest, ServerAnswersTheTestServerCannotGive) {
  add_index();
  // This reply also serves the next two modifies. Their expected texts follow what was asked, not
  // the old and new values in the reply: the second says "visible" although hiddenNew is true.
  proxy_->answer_command("collMod", R"({"hiddenOld": false, "hiddenNew": true,
      "expireAfterSeconds_old": 60, "expireAfterSeconds_new": 3600, "ok": 1.0})");
  EXPECT_EQ(modify(true, 3600),
            answer("applied", "Index a_1: hidden, documents expire after 3600 seconds."));
  auto sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, R"({ "collMod" : "c", "index" : { "name" : "a_1", "hidden" : true, )"
                            R"("expireAfterSeconds" : 3600 }, )" +
                                kMajority);
  EXPECT_EQ(modify(false, nullptr), answer("applied", "Index a_1: visible to queries."));
  EXPECT_EQ(recorder_->taken()[0].second,
            R"({ "collMod" : "c", "index" : { "name" : "a_1", "hidden" : false }, )" + kMajority);
  // Zero is a real expiry and must not be taken for "no change".
  EXPECT_EQ(modify(nullptr, 0), answer("applied", "Index a_1: documents expire after 0 seconds."));
  proxy_->answer_command("collMod", R"({"ok": 0.0, "errmsg": "cannot find index a_1 for ns x.c",
      "code": 27, "codeName": "IndexNotFound"})");
  EXPECT_EQ(modify(true, nullptr), coded("conflict", 27, "IndexNotFound", kMissing));
  // One character over the limit: the expected message keeps 400 of the 401 and adds an ellipsis,
  // which is three bytes in UTF-8.
  const std::string long_message(401, 'm');
  proxy_->answer_command("collMod", R"({"ok": 0.0, "errmsg": ")" + long_message +
                                        R"(", "code": 2, "codeName": "BadValue"})");
  EXPECT_EQ(modify(true, nullptr),
            coded("rejected", 2, "BadValue", std::string(400, 'm') + "\xE2\x80\xA6"));
  proxy_->clear_answers();

  // Here ok is 1.0, so the command itself ran, but the majority did not confirm it in time. The
  // answer has to be "unknown" and neither "applied" nor "rejected".
  const std::string wce =
      R"({"numIndexesBefore": 1, "numIndexesAfter": 2, "ok": 1.0, "writeConcernError": {"code": 64,
      "codeName": "WriteConcernFailed", "errmsg": "waiting for replication timed out",
      "errInfo": {"wtimeout": true}}})";
  // Pairs the server's command name, which the proxy and the recorder go by, with the text for an
  // unknown outcome and the call that triggers it.
  struct Command {
    std::string name, unknown;
    std::function<std::string()> act;
  };
  const std::vector<Command> commands = {
      {"createIndexes", kCreateUnknown, [&] { return create(); }},
      {"dropIndexes", kDropUnknown, [&] { return drop(); }},
      {"collMod", kModifyUnknown, [&] { return modify(true, nullptr); }},
  };
  for (const auto& c : commands) {
    proxy_->answer_command(c.name, wce);
    EXPECT_EQ(c.act(),
              coded("unknown", 64, "WriteConcernFailed",
                    c.unknown + " MongoDB said: waiting for replication timed out (code 64 "
                                "WriteConcernFailed)"))
        << c.name;
    // Each reply has the same codeName and message, so only the number can mark the outcome as
    // uncertain.
    for (int code :
         {6, 7, 50, 64, 89, 91, 100, 189, 262, 9001, 10107, 11600, 11601, 11602, 13435, 13436}) {
      proxy_->answer_command(c.name, R"({"ok": 0.0, "errmsg": "uncertain", "code": )" +
                                         std::to_string(code) + R"(, "codeName": "X"})");
      // Uncertain, in the server's own words.
      EXPECT_EQ(c.act(),
                coded("unknown", code, "X",
                      c.unknown + " MongoDB said: uncertain (code " + std::to_string(code) + " X)"))
          << c.name << " " << code;
    }
    // Codes that prove nothing ran: the server's own words and its code.
    for (const auto& refusal : test::kNothingRanRefusals) {
      const auto& [code, code_name] = refusal;
      const std::string message = "refused as " + code_name + " by the server";
      proxy_->answer_command(c.name, test::refusal_reply(refusal, message));
      // Unlike the codes above, these give "rejected" and the message stands alone, without the
      // advice to refresh the list.
      EXPECT_EQ(c.act(), coded("rejected", code, code_name, message)) << c.name << " " << code;
    }
    // From here on the commands must reach the real server again.
    proxy_->clear_answers();
  }
  // None of them reached the server.
  EXPECT_EQ(index_names(), (std::vector<std::string>{"_id_", "a_1"}));

  // The connection cut while the server's reply is on its way back: the
  // server made the change, and the answer cannot know it.
  const std::vector<std::pair<Command, std::vector<std::string>>> cut = {
      {commands[1], {"_id_"}}, {commands[0], {"_id_", "a_1"}}, {commands[2], {"_id_", "a_1"}}};
  // The order matters, as each step builds on the one before: the drop needs a_1, the create needs
  // it gone, and collMod finds it back and leaves the names alone.
  for (const auto& [c, after] : cut) {
    recorder_->taken();
    proxy_->hold_reply(c.name);
    // The call blocks until it has an answer, so it runs on another thread while this one waits
    // for the held reply and cuts the connection.
    auto answer_of = std::async(std::launch::async, c.act);
    // Waiting for the held reply proves that the server has already handled the command. A cut
    // before that could leave the change undone.
    ASSERT_TRUE(proxy_->wait_for_held_replies(1)) << c.name;
    proxy_->cut();
    EXPECT_EQ(answer_of.get(), answer("unknown", c.unknown)) << c.name;
    proxy_->release();
    // Sent once: no retry after the cut.
    const auto sent = recorder_->taken();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].first, c.name);
    EXPECT_EQ(index_names(), after) << c.name;
  }
}

TEST_F(IndexChangesTest, LimitsAndDisconnectsAfterTheSend) {
  add_index();
  // The commands' own limits, shortened: a reply held past them is unknown,
  // although the server applied the change.
  lifecycle_->set_index_limits({660s, 1s, 1s});
  proxy_->hold_reply("dropIndexes");
  EXPECT_EQ(drop(), answer("unknown", kDropUnknown));
  proxy_->release();
  // Read past the proxy: the drop took effect although its answer was "unknown". The create that
  // follows relies on a_1 being gone.
  EXPECT_EQ(index_names(), (std::vector<std::string>{"_id_"}));
  proxy_->hold_reply("createIndexes");
  EXPECT_EQ(create(), answer("unknown", kCreateUnknown));
  proxy_->release();
  EXPECT_EQ(index_names(), (std::vector<std::string>{"_id_", "a_1"}));
  // FerretDB refuses collMod at once: here the command itself is held.
  proxy_->stall_command("collMod");
  EXPECT_EQ(modify(true, nullptr), answer("unknown", kModifyUnknown));
  proxy_->release();

  // A disconnect while the command runs: the wrapper's unknown, even though
  // the server confirmed the drop.
  lifecycle_->set_index_limits({});
  proxy_->hold_reply("dropIndexes");
  auto dropping = std::async(std::launch::async, [&] { return drop(); });
  ASSERT_TRUE(proxy_->wait_for_held_replies(1));
  // Disconnects while the reply is still held; only then is the server's confirmation let through.
  // The expected text is the connection's and not the drop's own.
  ASSERT_TRUE(run(lifecycle_->disconnect(id_)));
  proxy_->release();
  EXPECT_EQ(dropping.get(), answer("unknown", kChangedUnknown));
  EXPECT_EQ(index_names(), (std::vector<std::string>{"_id_"}));

  // Not connected: not sent, with the lifecycle's text.
  recorder_->taken();
  EXPECT_EQ(create(), not_sent("connection is not connected"));
  EXPECT_EQ(drop(), not_sent("connection is not connected"));
  EXPECT_TRUE(recorder_->taken().empty());
}

TEST_F(IndexChangesTest, RefusedBeforeAnythingIsSent) {
  add_index();
  // Shared by the two ways to name a forbidden target below: a system database, and a system
  // collection in an ordinary one.
  const std::string bad_target = not_sent(
      "Indexes cannot be changed in the admin, local or config databases or on "
      "system collections.");
  EXPECT_EQ(create({{"options", "{ name: 'x' }"}}),
            not_sent("Set name with its own field rather than in Other options."));
  // The $where sits two levels down, inside $and under a field, and the filter is refused all the
  // same.
  EXPECT_EQ(create({{"partialFilter", "{ a: { $and: [{ $where: 'true' }] } }"}}),
            not_sent("The partial filter is not a valid query document."));
  EXPECT_EQ(call("create_index", {{"database", "admin"}, {"definition", definition()}}),
            bad_target);
  EXPECT_EQ(call("drop_index", {{"collection", "system.views"}, {"name", "a_1"}}), bad_target);
  // In MongoDB "*" stands for all indexes in a drop, so it must never pass as a name. The name is
  // judged before the settings: with both settings null these names still get their own refusal,
  // while a_1 gets "Nothing to change."
  for (const std::string name : {"_id_", "*", ""}) {
    const std::string expected = name == "_id_"
                                     ? not_sent("The _id index cannot be changed or dropped.")
                                     : not_sent("Choose an index from the list.");
    EXPECT_EQ(drop(name), expected) << name;
    EXPECT_EQ(modify(true, nullptr, name), expected) << name;
    EXPECT_EQ(modify(nullptr, nullptr, name), expected) << name;
  }
  EXPECT_EQ(modify(nullptr, nullptr), not_sent("Nothing to change."));
  // The values just outside both ends of the range: -1 lies below 0, and 2147483648 is one more
  // than the largest 32-bit signed integer.
  for (const std::int64_t ttl : {std::int64_t{-1}, std::int64_t{2147483648}}) {
    EXPECT_EQ(modify(true, ttl),
              not_sent("Expire after must be between 0 and 2147483647 seconds."));
  }

  // Argument errors of the bridge, naming the definition.
  json::object no_keys = definition();
  no_keys.erase("keys");
  const std::vector<std::pair<json::object, std::string>> shapes = {
      {no_keys, "missing field `keys`"},
      {definition({{"keys", json::array{json::object{{"field", "a"}, {"kind", "ascending"}}}}}),
       "unknown variant `ascending`, expected one of `asc`, `desc`, `text`, `2dsphere`, `2d`, "
       "`hashed`"},
      {definition({{"expireAfterSeconds", 1.5}}),
       "invalid type: floating point `1.5`, expected i64"},
  };
  // These fail while the arguments are read, so they come back with ok false and not as
  // "not_sent".
  for (const auto& [shape, reason] : shapes) {
    EXPECT_EQ(call("create_index", {{"definition", shape}}),
              error_answer("invalid args `definition` for command `create_index`: " + reason));
  }
  // Covers the whole test so far: add_index() emptied the recorder, and no refusal since then has
  // let a command out.
  EXPECT_TRUE(recorder_->taken().empty());

  // Write protection is asked first: its refusal even for "admin" or "_id_".
  ASSERT_TRUE(lifecycle_->write_policy().set(id_, Protection{true, {}, {}}));
  const std::string protected_answer = answer("blocked", write_policy::kProtected);
  EXPECT_EQ(create(), protected_answer);
  EXPECT_EQ(call("create_index", {{"database", "admin"}, {"definition", definition()}}),
            protected_answer);
  EXPECT_EQ(drop("_id_"), protected_answer);
  // Both the name and the empty change would be refused on their own; the protection answer shows
  // that neither was looked at first.
  EXPECT_EQ(modify(nullptr, nullptr, "*"), protected_answer);

  // An allowance revoked between the permit and the send: "blocked" with the
  // re-check's text, nothing sent.
  ASSERT_TRUE(lifecycle_->write_policy().allow(Scope::make(id_), 5));
  // The hook stays set for the three calls below and takes the allowance away each time, so a
  // fresh one is granted before each call. Without it the first check would already refuse, and
  // the second would not be reached.
  lifecycle_->set_write_pause([this] { ASSERT_TRUE(lifecycle_->write_policy().revoke(id_)); });
  const std::string changed = answer("blocked", write_policy::kPermissionChanged);
  EXPECT_EQ(drop(), changed);
  ASSERT_TRUE(lifecycle_->write_policy().allow(Scope::make(id_), 5));
  EXPECT_EQ(create({{"name", "other"}}), changed);
  ASSERT_TRUE(lifecycle_->write_policy().allow(Scope::make(id_), 5));
  EXPECT_EQ(modify(true, nullptr), changed);
  EXPECT_TRUE(recorder_->taken().empty());
  // The index a_1 survived the drop and "other" was never created, which confirms on the server
  // what the empty recorder says.
  EXPECT_EQ(index_names(), (std::vector<std::string>{"_id_", "a_1"}));
}

}  // namespace
}  // namespace velnor
