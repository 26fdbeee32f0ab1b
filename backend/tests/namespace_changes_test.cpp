// Creating, dropping and renaming namespaces through the command dispatcher
// against the test server (FerretDB on loopback) and the real driver, with
// the command documents seen by the driver's command monitoring. FerretDB
// has no views, time-series or encrypted collections and never answers a
// write-concern error or code 13 to these commands: those answers come from
// the test proxy answering in MongoDB 7.0's reply shapes, read by the real
// driver. The proxy also holds commands and replies, so that a lost reply,
// a race with another client and the time limit happen for real.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include "await_support.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/connections.hpp"
#include "db/driver.hpp"
#include "db/job_claims.hpp"
#include "db/lifecycle.hpp"
#include "db/namespaces.hpp"
#include "ids.hpp"
#include "job_end.hpp"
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

const std::string kApplied = R"({"ok":true,"value":{"status":"applied"}})";
const std::string kConflict = R"({"ok":true,"value":{"status":"conflict"}})";
const std::string kUnknown = R"({"ok":true,"value":{"status":"unknown"}})";
// A rename refused before sending, with its reason.
std::string not_sent(std::string_view reason) {
  return R"({"ok":true,"value":{"status":"not_sent","message":)" +
         boost::json::serialize(boost::json::string(reason)) + "}}";
}
// Refused here before anything was sent: never "may have committed".
const std::string kNotSent =
    R"({"ok":true,"value":{"status":"not_sent","message":"could not mutate MongoDB namespace"}})";

std::string blocked(std::string_view reason) {
  // Write protection's refusal is told without the marker that opens it.
  return R"({"ok":true,"value":{"status":"blocked","message":)" +
         json::serialize(json::string(write_policy::reason(reason))) + "}}";
}

// The commands of interest the driver starts, as canonical Extended JSON
// without the fields that change from run to run.
struct Recorder : std::enable_shared_from_this<Recorder> {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> commands;

  driver::CommandObserver observer() {
    return [self = shared_from_this()](std::string_view, std::string_view name,
                                       const driver::Document& command) {
      static const std::set<std::string_view> kept_names = {
          "create", "drop", "dropDatabase", "renameCollection", "listCollections", "listDatabases"};
      if (kept_names.count(name) == 0) return;
      bson_t kept = BSON_INITIALIZER;
      bson_copy_to_excluding_noinit(&command.get(), &kept, "lsid", "$db", "$clusterTime",
                                    "$readPreference", nullptr);
      char* text = bson_as_canonical_extended_json(&kept, nullptr);
      std::lock_guard lock(self->mutex);
      self->commands.emplace_back(std::string(name), text);
      bson_free(text);
      bson_destroy(&kept);
    };
  }
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(commands, {});
  }
  // The names of the commands taken.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& [name, text] : taken()) out.push_back(name);
    return out;
  }
};

class NamespaceChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto uri = test::mongodb_uri();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    VELNOR_NEEDS(uri && bus != nullptr && *bus != '\0',
                 "needs the test server and a D-Bus session with a secret store");
    static int counter = 0;
    database_ = "ns_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    proxy_ = std::make_unique<testing::TcpProxy>(
        static_cast<std::uint16_t>(std::atoi(uri->c_str() + uri->rfind(':') + 1)));
    lifecycle_ = ConnectionLifecycle::from_directory(dir_.path());
    recorder_ = std::make_shared<Recorder>();
    lifecycle_->set_connect_function([recorder = recorder_](const std::string& target) {
      return lifecycle::connect_client(target, recorder->observer());
    });
    state_.registry = lifecycle_;
    state_.claims = std::make_shared<JobClaims>();
    auto info = connections::validate_connection_uri(proxy_->uri());
    ASSERT_TRUE(info);
    auto saved = run(
        lifecycle_->insert_protected_with_color({"ns", proxy_->uri()}, *info, std::nullopt, false));
    ASSERT_TRUE(saved);
    id_ = saved->id;
    auto connected = run(lifecycle_->connect(id_));
    ASSERT_TRUE(connected) << connected.error();
    direct_ = *driver::Client::create(*uri, {});
  }

  void TearDown() override {
    if (!lifecycle_) return;
    if (proxy_) {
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

  std::string call(const std::string& name, json::object args) {
    args["id"] = id_;
    if (!args.contains("database")) args["database"] = database_;
    bridge::Dispatcher dispatcher(&state_, nullptr, bridge::all_bodies());
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    dispatcher.dispatch(name, args, [promise](bridge::Answer answer) {
      promise->set_value(bridge::envelope(answer));
    });
    if (future.wait_for(60s) != std::future_status::ready) std::abort();
    return future.get();
  }
  std::string create(const std::string& collection) {
    return call("create_collection", {{"collection", collection}});
  }
  std::string drop(const std::string& collection) {
    return call("drop_collection",
                {{"collection", collection}, {"confirmation", database_ + "." + collection}});
  }
  std::string rename(const std::string& from, const std::string& to) {
    return call("rename_collection", {{"collection", from}, {"newName", to}});
  }

  void seed(const std::string& collection, int count = 1) {
    auto popped = direct_->pop();
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database_.c_str(), collection.c_str());
    for (int i = 0; i < count; ++i) {
      bson_t doc = BSON_INITIALIZER;
      BSON_APPEND_INT32(&doc, "_id", i);
      ASSERT_TRUE(mongoc_collection_insert_one(coll, &doc, nullptr, nullptr, nullptr));
      bson_destroy(&doc);
    }
    mongoc_collection_destroy(coll);
  }

  std::vector<std::string> collections() {
    auto popped = direct_->pop();
    mongoc_database_t* db = mongoc_client_get_database((*popped)->get(), database_.c_str());
    char** names = mongoc_database_get_collection_names_with_opts(db, nullptr, nullptr);
    mongoc_database_destroy(db);
    std::vector<std::string> out;
    for (char** name = names; name != nullptr && *name != nullptr; ++name) out.emplace_back(*name);
    bson_strfreev(names);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> databases() {
    auto popped = direct_->pop();
    char** names = mongoc_client_get_database_names_with_opts((*popped)->get(), nullptr, nullptr);
    std::vector<std::string> out;
    for (char** name = names; name != nullptr && *name != nullptr; ++name) out.emplace_back(*name);
    bson_strfreev(names);
    return out;
  }
  bool has_database(const std::string& name) {
    const auto names = databases();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // A placeholder query session, to see which changes end them.
  void open_session() { ASSERT_TRUE(lifecycle_->query_sessions()->claim(ids::new_uuid_v4(), id_)); }
  std::size_t live_sessions() const { return lifecycle_->query_sessions()->live_count(); }

  test::TempDir dir_;
  std::string database_;
  std::unique_ptr<testing::TcpProxy> proxy_;
  std::shared_ptr<ConnectionLifecycle> lifecycle_;
  std::shared_ptr<Recorder> recorder_;
  ManagedState state_;
  std::string id_;
  std::shared_ptr<driver::Client> direct_;
};

const std::string kLimits =
    R"("writeConcern" : { "w" : "majority", "wtimeout" : { "$numberInt" : "5000" } }, )"
    R"("maxTimeMS" : { "$numberInt" : "10000" } })";

TEST_F(NamespaceChangesTest, CreateDropAndRenameForReal) {
  // A collection in a database that does not exist yet creates both.
  EXPECT_EQ(create("c"), kApplied);
  EXPECT_EQ(collections(), (std::vector<std::string>{"c"}));
  auto sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "listCollections");
  // The existence check has no time limit or write concern of its own.
  EXPECT_EQ(sent[0].second.find("maxTimeMS"), std::string::npos) << sent[0].second;
  EXPECT_EQ(sent[0].second.find("writeConcern"), std::string::npos) << sent[0].second;
  EXPECT_NE(sent[0].second.find(R"("filter" : { "name" : "c" })"), std::string::npos);
  EXPECT_EQ(sent[1].second, R"({ "create" : "c", )" + kLimits);

  // The same name again: a conflict found before anything is sent.
  EXPECT_EQ(create("c"), kConflict);
  EXPECT_EQ(recorder_->names(), (std::vector<std::string>{"listCollections"}));

  // Creating a database that exists is an error, and a running query keeps
  // answering.
  seed("big", 150);
  const std::string query_id = ids::new_uuid_v4();
  json::object query{
      {"id", id_},        {"database", database_}, {"collection", "big"},  {"filter", "{}"},
      {"sort", "{}"},     {"projection", "{}"},    {"limit", 10000},       {"skip", 0},
      {"fromEnd", false}, {"budgetMib", 256},      {"requestId", query_id}};
  bridge::Dispatcher dispatcher(&state_, nullptr, bridge::all_bodies());
  const auto raw_call = [&](const std::string& name, const json::object& args) {
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    auto promise = std::make_shared<std::promise<bridge::Answer>>();
    auto future = promise->get_future();
    dispatcher.dispatch(name, args, [promise](bridge::Answer a) { promise->set_value(a); });
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  };
  auto first = raw_call("start_query", query);
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(call("create_database", {{"collection", "other"}}), kNotSent);
  EXPECT_EQ(recorder_->names(), (std::vector<std::string>{"listDatabases"}));
  auto more = raw_call("next_query_batch", {{"queryId", query_id}});
  ASSERT_TRUE(more.ok) << more.json;
  EXPECT_EQ(json::parse(more.json).at("documents").as_array().size(), 50u);

  // A missing collection: a conflict, nothing sent.
  EXPECT_EQ(drop("missing"), kConflict);
  EXPECT_EQ(recorder_->names(), (std::vector<std::string>{"listCollections"}));

  // An applied drop ends the connection's query sessions.
  open_session();
  EXPECT_EQ(drop("c"), kApplied);
  EXPECT_EQ(live_sessions(), 0u);
  sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].second, R"({ "drop" : "c", )" + kLimits);

  // Renames: applied; onto an existing target the server's 48 is a
  // conflict that proves nothing ran, so the sessions keep running although
  // the command was sent; a missing source is a conflict found before
  // sending.
  seed("r1");
  seed("r3");
  open_session();
  EXPECT_EQ(rename("r1", "r2"), kApplied);
  EXPECT_EQ(live_sessions(), 0u);
  sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second, R"({ "listCollections" : { "$numberInt" : "1" }, "filter" : )"
                            R"({ "name" : "r1" }, "cursor" : { "batchSize" : )"
                            R"({ "$numberInt" : "2" } } })");
  EXPECT_EQ(sent[1].second, R"({ "renameCollection" : ")" + database_ + R"(.r1", "to" : ")" +
                                database_ + R"(.r2", "dropTarget" : false, )" + kLimits);
  open_session();
  // The server's NamespaceExists, in its words.
  EXPECT_EQ(rename("r3", "r2"),
            R"({"ok":true,"value":{"status":"conflict","code":48,"codeName":"NamespaceExists",)"
            R"("message":"target namespace exists"}})");
  EXPECT_EQ(live_sessions(), 1u);
  (void)lifecycle_->query_sessions()->invalidate(id_);
  EXPECT_EQ(recorder_->names(), (std::vector<std::string>{"listCollections", "renameCollection"}));
  open_session();
  EXPECT_EQ(rename("gone", "r9"), kConflict);
  EXPECT_EQ(live_sessions(), 1u);
  EXPECT_EQ(recorder_->names(), (std::vector<std::string>{"listCollections"}));
  EXPECT_EQ(collections(), (std::vector<std::string>{"big", "r2", "r3"}));

  // The whole database, with every number a 32-bit integer.
  EXPECT_EQ(call("drop_database", {{"confirmation", database_}}), kApplied);
  EXPECT_EQ(live_sessions(), 0u);
  sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "listDatabases");
  EXPECT_EQ(sent[1].second, R"({ "dropDatabase" : { "$numberInt" : "1" }, )" + kLimits);
  EXPECT_TRUE(collections().empty());
  EXPECT_EQ(call("drop_database", {{"confirmation", database_}}), kConflict);
  EXPECT_EQ(recorder_->names(), (std::vector<std::string>{"listDatabases"}));
}

TEST_F(NamespaceChangesTest, ACreateOvertakenByAnotherClient) {
  open_session();
  proxy_->stall_command("create");
  auto racing = std::async(std::launch::async, [&] { return create("raced"); });
  ASSERT_TRUE(proxy_->wait_for_held(1));
  seed("raced");
  proxy_->release();
  // The server's NamespaceExists, after the send, in its words.
  EXPECT_EQ(racing.get(),
            R"({"ok":true,"value":{"status":"conflict","code":48,"codeName":"NamespaceExists",)"
            R"("message":"Collection )" +
                database_ + R"(.raced already exists."}})");
  // The server refused it by its code: nothing ran, the sessions go on.
  EXPECT_EQ(live_sessions(), 1u);
  EXPECT_EQ(recorder_->names(), (std::vector<std::string>{"listCollections", "create"}));
}

TEST_F(NamespaceChangesTest, ServerAnswersTheTestServerCannotGive) {
  const std::string kUnauthorized =
      R"({"ok":true,"value":{"status":"rejected","code":13,"codeName":"Unauthorized",)"
      R"("message":"not authorized on admin to execute command"}})";
  seed("c");
  const std::string wce =
      R"({"ok": 1.0, "writeConcernError": {"code": 64, "codeName": "WriteConcernFailed",
      "errmsg": "waiting for replication timed out", "errInfo": {"wtimeout": true,
      "writeConcern": {"w": "majority", "wtimeout": 5000, "provenance": "clientSupplied"}}}})";
  const std::string unauthorized =
      R"({"ok": 0.0, "errmsg": "not authorized on admin to execute command", "code": 13,
      "codeName": "Unauthorized"})";
  // Unknown, with what the server said.
  const std::string kConcern =
      R"({"ok":true,"value":{"status":"unknown","code":64,"codeName":"WriteConcernFailed",)"
      R"("message":"waiting for replication timed out"}})";
  struct Case {
    const char* name;
    std::string command, fixture, expected;
    std::function<std::string()> act;
  };
  const std::vector<Case> cases = {
      {"drop, write concern", "drop", wce, kConcern, [&] { return drop("c"); }},
      {"drop, unauthorised", "drop", unauthorized, kUnauthorized, [&] { return drop("c"); }},
      {"rename, write concern", "renameCollection", wce, kConcern,
       [&] { return rename("c", "d"); }},
      {"rename, unauthorised", "renameCollection", unauthorized, kUnauthorized,
       [&] { return rename("c", "d"); }},
  };
  for (const auto& c : cases) {
    (void)lifecycle_->query_sessions()->invalidate(id_);
    open_session();
    proxy_->answer_command(c.command, c.fixture);
    EXPECT_EQ(c.act(), c.expected) << c.name;
    // The command was sent: the sessions end unless the server refused it
    // outright, which proves nothing ran.
    EXPECT_EQ(live_sessions(), c.expected == kUnauthorized ? 1u : 0u) << c.name;
    proxy_->clear_answers();
  }
  (void)lifecycle_->query_sessions()->invalidate(id_);
  EXPECT_EQ(collections(), (std::vector<std::string>{"c"}));

  // Sources a rename may not move, as listCollections of MongoDB 7.0 lists
  // them: nothing is sent and the sessions keep running.
  const auto listing = [&](const std::string& entry) {
    return R"({"cursor": {"id": {"$numberLong": "0"}, "ns": ")" + database_ +
           R"(.$cmd.listCollections", "firstBatch": [)" + entry + R"(]}, "ok": 1.0})";
  };
  const std::vector<std::string> entries = {
      R"({"name": "c", "type": "view", "options": {"viewOn": "x", "pipeline": []},
          "info": {"readOnly": true}})",
      R"({"name": "c", "type": "timeseries", "options": {"timeseries": {"timeField": "t",
          "granularity": "seconds", "bucketMaxSpanSeconds": 3600}}, "info": {"readOnly": false}})",
      R"({"name": "c", "type": "collection", "options": {"encryptedFields": {"fields": []}},
          "info": {"readOnly": false}, "idIndex": {"v": 2, "key": {"_id": 1}, "name": "_id_"}})",
      R"({"name": "c", "type": "collection", "info": {"readOnly": false}})",
  };
  recorder_->taken();
  open_session();
  for (const auto& entry : entries) {
    proxy_->answer_command("listCollections", listing(entry));
    EXPECT_EQ(rename("c", "d"), not_sent(namespaces::kRenameUnsupported)) << entry;
  }
  EXPECT_EQ(live_sessions(), 1u);
  for (const auto& name : recorder_->names()) EXPECT_EQ(name, "listCollections");
  for (const auto& name : proxy_->forwarded()) EXPECT_NE(name, "renameCollection");
  EXPECT_EQ(collections(), (std::vector<std::string>{"c"}));
}

// Every kind of change, three ways: a name refused here (nothing sent, the
// fixed text), a server refusal whose code proves nothing ran (the server's
// own words and code), and a connection cut once the command was sent
// (unknown: it may have committed).
TEST_F(NamespaceChangesTest, EveryChangeReadsTheServersAnswerOneWay) {
  const std::string other = database_ + "_x";
  struct Change {
    const char* name;
    std::string command;  // as the server sees it
    std::function<void()> prepare;
    std::function<std::string(const std::string& name)> act;
    std::function<bool()> untouched;
  };
  const std::vector<Change> changes = {
      {"create collection", "create", [] {}, [&](const std::string& n) { return create(n); },
       [&] { return collections() == std::vector<std::string>{"keep"}; }},
      {"create database", "create", [] {},
       [&](const std::string& n) {
         return call("create_database", {{"database", other}, {"collection", n}});
       },
       [&] { return !has_database(other); }},
      {"drop collection", "drop", [] {}, [&](const std::string&) { return drop("keep"); },
       [&] { return collections() == std::vector<std::string>{"keep"}; }},
      {"drop database", "dropDatabase", [] {},
       [&](const std::string&) {
         return call("drop_database", {{"confirmation", database_}});
       },
       [&] { return collections() == std::vector<std::string>{"keep"}; }},
      {"rename collection", "renameCollection", [] {},
       [&](const std::string& n) { return rename("keep", n); },
       [&] { return collections() == std::vector<std::string>{"keep"}; }},
  };
  seed("keep");
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // A name with a space is refused before anything is sent; the drops name
    // what exists, so their refusal is a confirmation that is not the target.
    recorder_->taken();
    if (std::string(c.name).rfind("drop", 0) == 0) {
      const std::string answer =
          std::string(c.name) == "drop database"
              ? call("drop_database", {{"confirmation", database_ + " "}})
              : call("drop_collection", {{"collection", "keep"}, {"confirmation", "keep"}});
      EXPECT_EQ(answer, kNotSent);
    } else if (std::string(c.name) == "rename collection") {
      EXPECT_EQ(c.act("a b"), kNotSent);
    } else {
      EXPECT_EQ(c.act("a b"), kNotSent);
    }
    EXPECT_TRUE(recorder_->taken().empty());
    EXPECT_TRUE(c.untouched());

    for (const auto& refusal : test::kNothingRanRefusals) {
      const auto& [code, name] = refusal;
      const std::string message = "refused as " + name + " by the server";
      proxy_->answer_command(c.command, test::refusal_reply(refusal, message));
      EXPECT_EQ(c.act("fresh"), R"({"ok":true,"value":{"status":"rejected","code":)" +
                                    std::to_string(code) + R"(,"codeName":")" + name +
                                    R"(","message":")" + message + R"("}})")
          << code;
      proxy_->clear_answers();
      EXPECT_TRUE(c.untouched()) << code;
    }
  }

  // The connection cut while the server's reply is on its way back: the
  // change happened, and the answer cannot know it.
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    if (!c.untouched()) {
      (void)call("drop_database", {{"confirmation", other}});
      seed("keep");
    }
    proxy_->hold_reply(c.command);
    auto answer = std::async(std::launch::async, [&] { return c.act("cut"); });
    ASSERT_TRUE(proxy_->wait_for_held_replies(1));
    proxy_->cut();
    EXPECT_EQ(answer.get(), kUnknown);
    proxy_->release();
    // What the cut change did, undone for the next row.
    (void)call("drop_database", {{"confirmation", other}});
    const auto names = collections();
    if (names != std::vector<std::string>{"keep"}) {
      (void)call("drop_database", {{"confirmation", database_}});
      seed("keep");
    }
  }
}

TEST_F(NamespaceChangesTest, TimeLimitsBeforeAndAfterTheSend) {
  seed("c");
  open_session();
  // The reply is lost after the server applied the drop: unknown within the
  // 10-second limit, and the sessions end.
  proxy_->hold_reply("drop");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(drop("c"), kUnknown);
  EXPECT_LE(std::chrono::steady_clock::now() - started, 12s);
  EXPECT_EQ(live_sessions(), 0u);
  EXPECT_TRUE(collections().empty());
  proxy_->release();

  // The existence check stalls: the error text, nothing sent, the sessions
  // keep running.
  seed("c");
  open_session();
  recorder_->taken();
  test::JobEnd job_end;
  lifecycle_->set_write_pause([token = job_end.token()] {});
  proxy_->stall_command("listCollections");
  EXPECT_EQ(drop("c"), kNotSent);
  EXPECT_EQ(live_sessions(), 1u);
  proxy_->release();
  // Even once the stalled check ends and its job is over, the abandoned drop
  // was never sent.
  lifecycle_->set_write_pause({});
  ASSERT_TRUE(job_end.wait(30s));
  EXPECT_EQ(recorder_->names(), (std::vector<std::string>{"listCollections"}));
  EXPECT_EQ(collections(), (std::vector<std::string>{"c"}));
}

TEST_F(NamespaceChangesTest, JobClaimsKeepChangesOffRunningJobs) {
  seed("x");
  seed("y");
  Claim job_claim;
  job_claim.reads.push_back(Resource::namespace_(id_, database_, "x"));
  auto job = state_.claims->acquire("export-job", std::move(job_claim));
  ASSERT_TRUE(job);
  const std::string blocked = R"({"ok":true,"value":{"status":"blocked","message":)" +
                              json::serialize(json::string(job_claims::kConflict)) + "}}";
  EXPECT_EQ(drop("x"), blocked);
  EXPECT_EQ(call("drop_database", {{"confirmation", database_}}), blocked);
  EXPECT_EQ(rename("x", "z"), blocked);
  EXPECT_EQ(rename("y", "x"), blocked);
  EXPECT_TRUE(recorder_->taken().empty());
  // The claims of the commands ended with their answers.
  EXPECT_EQ(state_.claims->job_ids(), (std::vector<std::string>{"export-job"}));
  job = fail("released");

  Claim beside;
  beside.writes.push_back(Resource::namespace_(id_, database_, "y"));
  auto other = state_.claims->acquire("import-job", std::move(beside));
  ASSERT_TRUE(other);
  EXPECT_EQ(drop("x"), kApplied);
  EXPECT_EQ(collections(), (std::vector<std::string>{"y"}));
}

TEST_F(NamespaceChangesTest, RefusedBeforeAnyClaimPermitOrServerContact) {
  seed("c");
  // A claim and write protection on everything: a refusal by either would
  // show that the names were not checked first.
  auto job = state_.claims->acquire("job", Claim{{}, {Resource::namespace_(id_, database_)}});
  ASSERT_TRUE(job);
  ASSERT_TRUE(lifecycle_->write_policy().set(id_, Protection{true, {}, {}}));
  const std::vector<std::string> bad_names = {
      std::string("c\0", 2), "c ", " c", "c\t", "c\x01", "c\xC2\xA0", "c\xE2\x80\xA8",
  };
  for (const auto& name : bad_names) {
    EXPECT_EQ(create(name), kNotSent) << name;
    EXPECT_EQ(drop(name), kNotSent) << name;
    EXPECT_EQ(call("create_database", {{"database", name}, {"collection", "c"}}), kNotSent) << name;
  }
  EXPECT_EQ(call("drop_collection", {{"collection", "c"}, {"confirmation", database_ + ".c "}}),
            kNotSent);
  EXPECT_EQ(call("drop_database", {{"confirmation", database_ + " "}}), kNotSent);
  EXPECT_EQ(call("drop_database", {{"confirmation", database_ + ".c"}}), kNotSent);

  // Good names meet the protection: "blocked" with its text; a rename asks
  // its permits even before looking at the names.
  const std::string protected_answer = blocked(write_policy::kProtected);
  EXPECT_EQ(create("d"), protected_answer);
  EXPECT_EQ(rename("c", "d"), protected_answer);
  EXPECT_EQ(rename("c", "c "), protected_answer);
  ASSERT_TRUE(lifecycle_->write_policy().set(id_, Protection{}));
  for (const auto& name : bad_names) EXPECT_EQ(rename("c", name), kNotSent) << name;
  EXPECT_EQ(rename("c", "c"), not_sent(namespaces::kRenameSameName));
  EXPECT_EQ(rename("c", "system.x"), kNotSent);
  EXPECT_EQ(
      call("rename_collection", {{"database", "admin"}, {"collection", "c"}, {"newName", "d"}}),
      kNotSent);
  EXPECT_TRUE(recorder_->taken().empty());

  // A connection that is not connected: the fixed text, never the lifecycle's.
  job = fail("released");
  ASSERT_TRUE(run(lifecycle_->disconnect(id_)));
  EXPECT_EQ(create("d"), kNotSent);
  EXPECT_EQ(drop("c"), kNotSent);
  EXPECT_EQ(rename("c", "d"), kNotSent);
}

TEST_F(NamespaceChangesTest, APermitRevokedBeforeTheSend) {
  seed("c");
  ASSERT_TRUE(lifecycle_->write_policy().set(id_, Protection{true, {}, {}}));
  ASSERT_TRUE(lifecycle_->write_policy().allow(Scope::make(id_), 5));
  lifecycle_->set_write_pause([this] { ASSERT_TRUE(lifecycle_->write_policy().revoke(id_)); });
  open_session();
  const std::string changed = blocked(write_policy::kPermissionChanged);
  EXPECT_EQ(drop("c"), changed);
  ASSERT_TRUE(lifecycle_->write_policy().allow(Scope::make(id_), 5));
  EXPECT_EQ(rename("c", "d"), changed);
  EXPECT_EQ(live_sessions(), 1u);
  for (const auto& name : recorder_->names()) EXPECT_EQ(name, "listCollections");
  EXPECT_EQ(collections(), (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace velnor
