// Saving, deleting and inserting one document against the test server
// (FerretDB on loopback) through the real driver, with the exact command
// documents from the driver's command monitoring. FerretDB refuses the
// collation and the "$expr" operators of the unchanged-original filter, so
// saves and deletes end "unknown" there for real; the saved, conflict and
// deleted outcomes, server refusal codes and an older wire version come from
// the test proxy answering in MongoDB 7.0's reply shapes, read by the real
// driver. Pause points and a loopback proxy make "never late, never
// unpermitted" testable.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <future>
#include <mutex>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/connections.hpp"
#include "db/document_edit.hpp"
#include "db/document_insert.hpp"
#include "db/driver.hpp"
#include "db/lifecycle.hpp"
#include "db/query.hpp"
#include "ids.hpp"
#include "runtime.hpp"
#include "tcp_proxy.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace asio = boost::asio;
namespace de = document_edit;
namespace di = document_insert;
using namespace std::chrono_literals;

template <typename T>
T run(asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto deliver = [](asio::awaitable<T> op,
                    std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
    p->set_value(co_await std::move(op));
  };
  asio::co_spawn(runtime::new_strand(), deliver(std::move(op), promise), asio::detached);
  if (future.wait_for(60s) != std::future_status::ready) std::abort();
  return future.get();
}

template <typename T>
std::string answer(const Result<T>& result) {
  return result ? result->to_json() : "error: " + result.error();
}

BsonValue value(const std::string& source) {
  auto parsed = query::parse_query_expression(source);
  EXPECT_TRUE(parsed) << source;
  return parsed ? std::move(*parsed) : BsonValue{};
}

// The write commands the driver starts, as canonical Extended JSON without
// the session and cluster fields that change from run to run.
struct Recorder : std::enable_shared_from_this<Recorder> {
  std::mutex mutex;
  std::vector<std::string> commands;

  driver::CommandObserver observer() {
    return [self = shared_from_this()](std::string_view, std::string_view name,
                                       const driver::Document& command) {
      if (name != "update" && name != "delete" && name != "insert") return;
      bson_t kept = BSON_INITIALIZER;
      bson_copy_to_excluding_noinit(&command.get(), &kept, "lsid", "$db", "$clusterTime",
                                    "txnNumber", nullptr);
      char* json = bson_as_canonical_extended_json(&kept, nullptr);
      std::lock_guard lock(self->mutex);
      self->commands.emplace_back(json);
      bson_free(json);
      bson_destroy(&kept);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(commands, {});
  }
};

class DocumentWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto uri = test::mongodb_uri();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    VELNOR_NEEDS(uri && bus != nullptr && *bus != '\0',
                 "needs the test server and a D-Bus session with a secret store");
    server_uri_ = *uri;
    proxy_ = std::make_unique<testing::TcpProxy>(
        static_cast<std::uint16_t>(std::atoi(uri->c_str() + uri->rfind(':') + 1)));
    database_ = "writes_" + std::to_string(::getpid());
    lifecycle_ = ConnectionLifecycle::from_directory(dir_.path());
    recorder_ = std::make_shared<Recorder>();
    lifecycle_->set_connect_function([recorder = recorder_](const std::string& target) {
      return lifecycle::connect_client(target, recorder->observer());
    });
    id_ = save(proxy_->uri("?socketTimeoutMS=30000"));
    auto connected = run(lifecycle_->connect(id_));
    ASSERT_TRUE(connected) << connected.error();
    direct_ = *driver::Client::create(server_uri_, {});
  }

  void TearDown() override {
    if (!lifecycle_) return;
    if (proxy_) proxy_->release();
    (void)run(lifecycle_->disconnect(id_));
    (void)run(lifecycle_->remove(id_));
    if (direct_) {
      auto popped = direct_->pop();
      mongoc_database_t* db = mongoc_client_get_database((*popped)->get(), database_.c_str());
      mongoc_database_drop(db, nullptr);
      mongoc_database_destroy(db);
    }
  }

  std::string save(const std::string& uri) {
    auto info = connections::validate_connection_uri(uri);
    EXPECT_TRUE(info) << uri;
    auto saved =
        run(lifecycle_->insert_protected_with_color({"writes", uri}, *info, std::nullopt, false));
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
    return saved ? saved->id : std::string();
  }

  // The stored documents of a collection, read directly, in natural order.
  std::vector<std::string> stored(const std::string& collection) {
    auto popped = direct_->pop();
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database_.c_str(), collection.c_str());
    bson_t empty = BSON_INITIALIZER;
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &empty, nullptr, nullptr);
    std::vector<std::string> out;
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) {
      char* json = bson_as_canonical_extended_json(doc, nullptr);
      out.emplace_back(json);
      bson_free(json);
    }
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
    return out;
  }

  void seed(const std::string& collection, const std::string& json) {
    auto popped = direct_->pop();
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database_.c_str(), collection.c_str());
    auto doc = driver::Document::from_json(json);
    ASSERT_TRUE(doc);
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(coll, &doc->get(), nullptr, nullptr, &error))
        << error.message;
    mongoc_collection_destroy(coll);
  }

  // Opens a query session on the connection, to see writes end it.
  void open_session(const std::string& request_id) {
    ASSERT_TRUE(lifecycle_->query_sessions()->claim(request_id, id_));
  }

  Result<de::SaveDocumentResult> save_doc(const std::string& original,
                                          const std::string& replacement,
                                          const std::string& collection = "c") {
    return run(
        lifecycle_->save_document(id_, database_, collection, value(original), value(replacement)));
  }
  Result<de::DeleteDocumentResult> delete_doc(const std::string& original,
                                              const std::string& collection = "c") {
    return run(lifecycle_->delete_document(id_, database_, collection, value(original)));
  }
  Result<di::InsertDocumentResult> insert_doc(const std::string& source,
                                              const std::string& collection = "c") {
    return run(lifecycle_->insert_document(id_, database_, collection, source));
  }

  test::TempDir dir_;
  std::string server_uri_;
  std::unique_ptr<testing::TcpProxy> proxy_;
  std::string database_;
  std::shared_ptr<ConnectionLifecycle> lifecycle_;
  std::shared_ptr<Recorder> recorder_;
  std::string id_;
  std::shared_ptr<driver::Client> direct_;
};

TEST_F(DocumentWritesTest, SaveAndDeleteAsSentAndRefusedByTheTestServer) {
  seed("c", R"({"_id": 1, "v": 1.5})");
  open_session("q1");
  EXPECT_EQ(answer(save_doc("{_id: 1, v: 1.5}", "{_id: 1, v: 2}")), R"({"status":"unknown"})");
  // A save never ends query sessions.
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 1u);
  EXPECT_EQ(answer(delete_doc("{_id: 1, v: 1.5}")), R"({"status":"unknown"})");
  // A delete that was attempted ends them, whatever its outcome.
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 0u);
  EXPECT_EQ(stored("c"),
            (std::vector<std::string>{
                R"({ "_id" : { "$numberInt" : "1" }, "v" : { "$numberDouble" : "1.5" } })"}));

  auto filter = de::original_filter(*de::document(value("{_id: 1, v: 1.5}"))->get());
  ASSERT_TRUE(filter);
  char* filter_json = bson_as_canonical_extended_json(filter->get(), nullptr);
  const std::string q(filter_json);
  bson_free(filter_json);
  const std::string concern =
      R"("writeConcern" : { "w" : "majority", "wtimeout" : { "$numberLong" : "5000" } })";
  EXPECT_EQ(
      recorder_->taken(),
      (std::vector<std::string>{
          R"({ "update" : "c", "ordered" : true, )" + concern + R"(, "updates" : [ { "q" : )" + q +
              R"(, "u" : { "_id" : { "$numberInt" : "1" }, "v" : { "$numberInt" : "2" } }, )"
              R"("collation" : { "locale" : "simple" } } ] })",
          R"({ "delete" : "c", "ordered" : true, )" + concern + R"(, "deletes" : [ { "q" : )" + q +
              R"(, "limit" : { "$numberInt" : "1" }, "collation" : { "locale" : "simple" } } ] })",
      }));
}

TEST_F(DocumentWritesTest, OutcomesFromServerReplies) {
  const std::string wce =
      R"({"n": 1, "nModified": 1, "writeConcernError": {"code": 64, "codeName":
      "WriteConcernFailed", "errmsg": "waiting for replication timed out", "errInfo":
      {"wtimeout": true, "writeConcern": {"w": "majority", "wtimeout": 5000, "provenance":
      "clientSupplied"}}}, "ok": 1.0})";
  struct Case {
    std::string fixture, save;
  };
  const std::vector<Case> saves = {
      {R"({"n": 1, "nModified": 1, "ok": 1.0})", R"({"status":"saved"})"},
      // The matched count decides: nothing modified is still saved.
      {R"({"n": 1, "nModified": 0, "ok": 1.0})", R"({"status":"saved"})"},
      {R"({"n": 0, "nModified": 0, "ok": 1.0})", R"({"status":"conflict"})"},
      {wce, R"({"status":"unknown"})"},
      {R"({"ok": 0.0, "errmsg": "unknown operator: $getField", "code": 168,
          "codeName": "InvalidPipelineOperator"})",
       R"({"status":"unknown"})"},
  };
  for (const auto& c : saves) {
    proxy_->answer_command("update", c.fixture);
    EXPECT_EQ(answer(save_doc("{_id: 1}", "{_id: 1, v: 2}")), c.save) << c.fixture;
  }
  const std::vector<Case> deletes = {
      {R"({"n": 1, "ok": 1.0})", R"({"status":"deleted"})"},
      {R"({"n": 0, "ok": 1.0})", R"({"status":"conflict"})"},
      {wce, R"({"status":"unknown"})"},
  };
  for (const auto& c : deletes) {
    open_session("d" + std::to_string(&c - deletes.data()));
    proxy_->answer_command("delete", c.fixture);
    EXPECT_EQ(answer(delete_doc("{_id: 1}")), c.save) << c.fixture;
    EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 0u) << c.fixture;
  }
}

TEST_F(DocumentWritesTest, InsertsForReal) {
  open_session("q");
  auto fresh = insert_doc("{name: 'a'}");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->status, di::InsertDocumentResult::Status::Inserted);
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 0u);
  const auto* oid = fresh->inserted_id.get_if<BsonValue::ObjectId>();
  ASSERT_NE(oid, nullptr);
  EXPECT_EQ(answer(insert_doc("{name: 'b', n: Long('5'), _id: 'key-1'}")),
            R"({"status":"inserted","insertedId":{"type":"string","value":"key-1"}})");
  // The server stores "_id" first; what was sent kept it where it was typed
  // (below).
  EXPECT_EQ(stored("c"),
            (std::vector<std::string>{
                R"({ "_id" : { "$oid" : ")" + oid->value + R"(" }, "name" : "a" })",
                R"({ "_id" : "key-1", "name" : "b", "n" : { "$numberLong" : "5" } })"}));

  // The same _id again: refused, and the attempt still ends query sessions.
  open_session("q2");
  EXPECT_EQ(answer(insert_doc("{_id: 'key-1'}")),
            std::string(R"({"status":"rejected","message":")") + di::kDuplicate + "\"}");
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 0u);

  const std::string concern =
      R"("writeConcern" : { "w" : "majority", "wtimeout" : { "$numberLong" : "5000" } })";
  auto sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], R"({ "insert" : "c", "ordered" : true, )" + concern +
                         R"(, "documents" : [ { "name" : "b", "n" : { "$numberLong" : "5" }, )"
                         R"("_id" : "key-1" } ] })");
}

TEST_F(DocumentWritesTest, InsertRefusalsByCode) {
  const auto write_error = [](int code) {
    return R"({"n": 0, "writeErrors": [{"index": 0, "code": )" + std::to_string(code) +
           R"(, "errmsg": "refused"}], "ok": 1.0})";
  };
  const auto command_error = [](int code) {
    return R"({"ok": 0.0, "errmsg": "refused", "code": )" + std::to_string(code) + "}";
  };
  const auto rejected = [](const char* text) {
    return std::string(R"({"status":"rejected","message":")") + text + "\"}";
  };
  const std::string unknown = R"({"status":"unknown","insertedId":{"type":"int32","value":7}})";
  struct Case {
    std::string fixture, outcome;
  };
  const std::vector<Case> cases = {
      {write_error(121), rejected(di::kValidation)},
      {command_error(166), rejected(di::kView)},
      {command_error(13), rejected(di::kUnauthorized)},
      {write_error(2), rejected(di::kRefusedDocument)},
      {write_error(9), rejected(di::kRefusedDocument)},
      {write_error(52), rejected(di::kRefusedDocument)},
      {write_error(53), rejected(di::kRefusedDocument)},
      {command_error(66), rejected(di::kRefusedDocument)},
      {write_error(50), unknown},
      {R"({"n": 1, "writeConcernError": {"code": 64, "errmsg": "timed out"}, "ok": 1.0})", unknown},
  };
  for (const auto& c : cases) {
    proxy_->answer_command("insert", c.fixture);
    EXPECT_EQ(answer(insert_doc("{_id: 7}")), c.outcome) << c.fixture;
  }
  EXPECT_TRUE(stored("c").empty());
}

TEST_F(DocumentWritesTest, OlderServersAreRefusedBeforeAnythingIsSent) {
  run(lifecycle_->disconnect(id_)).ok();
  proxy_->rewrite_replies({"hello", "isMaster", "ismaster"}, [](const driver::Document& reply) {
    driver::Document out;
    bson_copy_to_excluding_noinit(&reply.get(), out.mut(), "maxWireVersion", nullptr);
    BSON_APPEND_INT32(out.mut(), "maxWireVersion", 12);
    return out;
  });
  ASSERT_TRUE(run(lifecycle_->connect(id_)));
  EXPECT_EQ(answer(save_doc("{_id: 1}", "{_id: 1, v: 2}")),
            std::string("error: ") + de::kNeedsGetField);
  EXPECT_EQ(answer(delete_doc("{_id: 1}")), std::string("error: ") + de::kNeedsGetField);
  // Inserts need no filter.
  EXPECT_EQ(answer(insert_doc("{_id: 3}")),
            R"({"status":"inserted","insertedId":{"type":"int32","value":3}})");
  auto sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind(R"({ "insert")", 0), 0u);
}

TEST_F(DocumentWritesTest, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name, answer;
  };
  ASSERT_TRUE(lifecycle_->write_policy().set(id_, Protection{false, {"locked"}, {}}));
  const std::vector<Case> cases = {
      {"protected save",
       answer(run(lifecycle_->save_document(id_, "locked", "a$b", value("{}"), value("{}"))))},
      {"protected insert", answer(run(lifecycle_->insert_document(id_, "locked", "c", "{")))},
      {"bad name", answer(save_doc("{_id: 1}", "{_id: 1}", "a$b"))},
      {"no _id", answer(delete_doc("{v: 1}"))},
      {"_id changed deep inside", answer(save_doc("{_id: {a: {b: 1}}}", "{_id: {a: {b: 2}}}"))},
      {"internal", answer(run(lifecycle_->insert_document(id_, "Admin", "c", "{")))},
      {"system.", answer(insert_doc("{a: 1}", "system.js"))},
      {"nested brackets", answer(insert_doc(std::string(1'000'000, '[')))},
      {"not connected", answer(run(lifecycle_->insert_document("nope", database_, "c", "{}")))},
  };
  const std::vector<std::string> expected = {
      "error: " + std::string(write_policy::kProtected),
      "error: " + std::string(write_policy::kProtected),
      "error: invalid MongoDB collection name",
      std::string("error: ") + de::kOriginalWithoutId,
      std::string("error: ") + de::kIdImmutable,
      std::string("error: ") + di::kInternalNamespace,
      std::string("error: ") + di::kInternalNamespace,
      std::string("error: ") + de::kInvalid,
      "error: connection is not connected",
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].answer, expected[i]) << cases[i].name;
  }
  EXPECT_TRUE(recorder_->taken().empty());
}

TEST_F(DocumentWritesTest, NeverLateNeverUnpermitted) {
  // Held past the deadline before the attempt: the time-out text, and no
  // write even after the hold ends.
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto paused = std::make_shared<std::promise<void>>();
  lifecycle_->set_write_pause([opened, paused] {
    paused->set_value();
    opened.wait();
  });
  auto late = std::async(std::launch::async, [&] { return answer(insert_doc("{_id: 1}")); });
  EXPECT_EQ(late.get(), std::string("error: ") + di::kTimedOut);
  gate->set_value();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(stored("c").empty());

  // An allowance revoked while the write waits: refused, nothing written.
  ASSERT_TRUE(lifecycle_->write_policy().set(id_, Protection{true, {}, {}}));
  ASSERT_TRUE(lifecycle_->write_policy().allow(Scope::make(id_), 5));
  lifecycle_->set_write_pause([this] { ASSERT_TRUE(lifecycle_->write_policy().revoke(id_)); });
  EXPECT_EQ(answer(insert_doc("{_id: 2}")),
            "error: " + std::string(write_policy::kPermissionChanged));
  ASSERT_TRUE(lifecycle_->write_policy().allow(Scope::make(id_), 5));
  EXPECT_EQ(answer(save_doc("{_id: 2}", "{_id: 2, v: 1}")),
            "error: " + std::string(write_policy::kPermissionChanged));
  EXPECT_TRUE(recorder_->taken().empty());
  EXPECT_TRUE(stored("c").empty());
}

TEST_F(DocumentWritesTest, LostAnswersAreUnknown) {
  // A reply that never comes: unknown within the save's 12 seconds.
  proxy_->hold_reply("update");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(save_doc("{_id: 1}", "{_id: 1, v: 2}")), R"({"status":"unknown"})");
  EXPECT_LE(std::chrono::steady_clock::now() - started, 12s);
  proxy_->release();

  // An insert whose answer is cut off after the server stored it: unknown,
  // stored once, sent once.
  proxy_->hold_reply("insert");
  auto cut = std::async(std::launch::async, [&] {
    EXPECT_TRUE(proxy_->wait_for_held_replies(1));
    proxy_->cut();
  });
  EXPECT_EQ(answer(insert_doc("{_id: 'once'}")),
            R"({"status":"unknown","insertedId":{"type":"string","value":"once"}})");
  cut.get();
  EXPECT_EQ(stored("c"), (std::vector<std::string>{R"({ "_id" : "once" })"}));
  std::size_t sent = 0;
  for (const auto& name : proxy_->forwarded()) sent += name == "insert";
  EXPECT_EQ(sent, 1u);
}

TEST_F(DocumentWritesTest, CommandsOnTheBridge) {
  ManagedState state;
  state.registry = lifecycle_;
  bridge::Dispatcher dispatcher(&state, nullptr, bridge::all_bodies());
  const auto call = [&](const std::string& name, const std::string& args) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    dispatcher.dispatch(name, boost::json::parse(args).as_object(),
                        [promise](bridge::Answer a) { promise->set_value(bridge::envelope(a)); });
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  };
  const std::string target =
      R"("id":")" + id_ + R"(","database":")" + database_ + R"(","collection":"c")";
  EXPECT_EQ(call("insert_document", "{" + target + R"(,"source":"{_id: 4}"})"),
            R"({"ok":true,"value":{"status":"inserted","insertedId":{"type":"int32","value":4}}})");
  proxy_->answer_command("update", R"({"n": 1, "nModified": 1, "ok": 1.0})");
  const std::string four =
      R"({"type":"object","fields":[{"name":"_id","value":{"type":"int32","value":4}}]})";
  EXPECT_EQ(call("save_document",
                 "{" + target + R"(,"original":)" + four + R"(,"replacement":)" + four + "}"),
            R"({"ok":true,"value":{"status":"saved"}})");
  proxy_->answer_command("delete", R"({"n": 0, "ok": 1.0})");
  EXPECT_EQ(call("delete_document", "{" + target + R"(,"original":)" + four + "}"),
            R"({"ok":true,"value":{"status":"conflict"}})");
}

}  // namespace
}  // namespace velnor

namespace velnor {
namespace {

// Only a real MongoDB 5.0 or later evaluates the unchanged-original filter;
// none can be installed here, so this runs only where one is given and is
// skipped otherwise (also in CI).
TEST(DocumentWritesRealServer, OnlyAnUnchangedOriginalIsOverwritten) {
  const char* uri = std::getenv("VELNOR_TEST_REAL_MONGODB_URI");
  if (uri == nullptr || *uri == '\0') GTEST_SKIP() << "VELNOR_TEST_REAL_MONGODB_URI is not set";
  test::TempDir dir;
  auto lifecycle = ConnectionLifecycle::from_directory(dir.path());
  auto info = connections::validate_connection_uri(uri);
  ASSERT_TRUE(info);
  auto saved =
      run(lifecycle->insert_protected_with_color({"real", uri}, *info, std::nullopt, false));
  ASSERT_TRUE(saved);
  const std::string id = saved->id;
  ASSERT_TRUE(run(lifecycle->connect(id)));
  const std::string database = "velnor_writes_" + std::to_string(::getpid());
  auto direct = *driver::Client::create(uri, {});
  auto popped = direct->pop();
  mongoc_collection_t* coll = mongoc_client_get_collection((*popped)->get(), database.c_str(), "c");
  const auto reset = [&](const char* json) {
    bson_t empty = BSON_INITIALIZER;
    mongoc_collection_delete_many(coll, &empty, nullptr, nullptr, nullptr);
    auto doc = driver::Document::from_json(json);
    ASSERT_TRUE(mongoc_collection_insert_one(coll, &doc->get(), nullptr, nullptr, nullptr));
  };
  struct Case {
    const char* stored;
    std::string loaded, status;
  };
  const std::vector<Case> cases = {
      {R"({"_id": 1, "n": {"$numberDouble": "1.0"}})", "{_id: 1, n: 1.0}", R"({"status":"saved"})"},
      {R"({"_id": 1, "n": {"$numberInt": "1"}})", "{_id: 1, n: 1.0}", R"({"status":"conflict"})"},
      {R"({"_id": 1, "a": 1, "b": 2})", "{_id: 1, b: 2, a: 1}", R"({"status":"conflict"})"},
      {R"({"_id": 1, "d": {"$numberDecimal": "1.500"}})", "{_id: 1, d: Decimal128('1.5')}",
       R"({"status":"conflict"})"},
  };
  for (const auto& c : cases) {
    reset(c.stored);
    auto loaded = query::parse_query_expression(c.loaded);
    auto edited = loaded->clone();
    edited.get_if<BsonValue::Object>()->fields.push_back({"edited", BsonValue::Boolean{true}});
    EXPECT_EQ(answer(run(lifecycle->save_document(id, database, "c", loaded->clone(), edited))),
              c.status)
        << c.stored;
  }
  mongoc_database_t* db = mongoc_client_get_database((*popped)->get(), database.c_str());
  mongoc_database_drop(db, nullptr);
  mongoc_database_destroy(db);
  mongoc_collection_destroy(coll);
  (void)run(lifecycle->disconnect(id));
  (void)run(lifecycle->remove(id));
}

}  // namespace
}  // namespace velnor
