// Saving, deleting and inserting one document, and the bulk set and rename
// with their counts, against the test server (FerretDB on loopback) through
// the real driver, with the exact command documents from the driver's
// command monitoring. FerretDB refuses the collation and the "$expr"
// operators ("$and", "$eq", "$ne") of the unchanged-original and scoped
// filters: saves, deletes and bulk writes end "rejected" with its code and
// reason (a refusal of the whole command proves nothing ran) and bulk counts
// fail there for real; the applied and conflict outcomes,
// counts, server refusal codes and an older wire version come from the test
// proxy answering in MongoDB 7.0's reply shapes, read by the real driver.
// Pause points, shrunk time limits and a loopback proxy make "never late,
// never unpermitted" testable.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <future>
#include <mutex>

#include "await_support.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/bulk_update.hpp"
#include "db/connections.hpp"
#include "db/document_edit.hpp"
#include "db/document_insert.hpp"
#include "db/documents.hpp"
#include "db/driver.hpp"
#include "db/lifecycle.hpp"
#include "db/query.hpp"
#include "ids.hpp"
#include "job_end.hpp"
#include "runtime.hpp"
#include "server_refusals.hpp"
#include "tcp_proxy.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace asio = boost::asio;
namespace de = document_edit;
namespace di = document_insert;
using namespace std::chrono_literals;

using test::run;

template <typename T>
std::string answer(const Result<T>& result) {
  return result ? result->to_json() : "error: " + result.error();
}

std::string answer(const Result<ConnectionLifecycle::Count>& result) {
  return result ? bulk_update::count_json(*result) : "error: " + result.error();
}

// The answer of a write the program refused before sending, with its reason.
std::string unsent(std::string_view reason) {
  return boost::json::serialize(boost::json::object{{"status", "not_sent"}, {"message", reason}});
}
// The answer of a write that write protection stopped: its refusal in its
// own words, without the marker that opens it.
std::string blocked(std::string_view refusal) {
  constexpr std::string_view marker = "WRITE_PROTECTED: ";
  EXPECT_TRUE(refusal.starts_with(marker)) << refusal;
  if (refusal.starts_with(marker)) refusal.remove_prefix(marker.size());
  return boost::json::serialize(boost::json::object{{"status", "blocked"}, {"message", refusal}});
}

// A bulk change refused by write protection, with its text.
std::string bulk_blocked(std::string_view text) {
  return bulk_update::BulkAnswer{WriteOutcome::blocked(std::string(text))}.to_json();
}
// A bulk write refused before sending, with its reason.
std::string bulk_not_sent(std::string_view text) {
  return bulk_update::BulkAnswer{WriteOutcome::not_sent(std::string(text))}.to_json();
}

// Whether an answer is the server's refusal of the whole write.
bool refused_outright(std::string_view answer) {
  return answer.starts_with(R"({"status":"rejected")");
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
      if (name != "update" && name != "delete" && name != "insert" && name != "aggregate") return;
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

  // Writes `json` to a collection directly, outside the program, with
  // `write`: the driver's own insert or update.
  template <typename Write>
  void write_directly(const std::string& collection, const std::string& json, Write write) {
    auto popped = direct_->pop();
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database_.c_str(), collection.c_str());
    auto doc = driver::Document::from_json(json);
    ASSERT_TRUE(doc);
    bson_error_t error;
    ASSERT_TRUE(write(coll, doc->get(), &error)) << error.message;
    mongoc_collection_destroy(coll);
  }

  void seed(const std::string& collection, const std::string& json) {
    write_directly(collection, json,
                   [](mongoc_collection_t* coll, const bson_t& doc, bson_error_t* error) {
                     return mongoc_collection_insert_one(coll, &doc, nullptr, nullptr, error);
                   });
  }

  // Updates every document of a collection directly, as the server would
  // run a write of the program's.
  void update_directly(const std::string& collection, const std::string& update) {
    write_directly(
        collection, update, [](mongoc_collection_t* coll, const bson_t& doc, bson_error_t* error) {
          bson_t everything = BSON_INITIALIZER;
          return mongoc_collection_update_many(coll, &everything, &doc, nullptr, nullptr, error);
        });
  }

  // Opens a query session on the connection, to see writes end it. An ended
  // session's id stays refused for a while: each call claims a fresh one.
  void open_session(const std::string& request_id) {
    ASSERT_TRUE(lifecycle_->query_sessions()->claim(
        request_id + "-" + std::to_string(++sessions_opened_), id_));
  }
  int sessions_opened_ = 0;

  Result<WriteOutcome> save_doc(const std::string& original, const std::string& replacement,
                                const std::string& collection = "c") {
    return run(
        lifecycle_->save_document(id_, database_, collection, value(original), value(replacement)));
  }
  Result<WriteOutcome> delete_doc(const std::string& original,
                                  const std::string& collection = "c") {
    return run(lifecycle_->delete_document(id_, database_, collection, value(original)));
  }
  using Count = ConnectionLifecycle::Count;
  Result<Count> count_set(std::optional<std::string> filter, std::vector<std::string> path,
                          const std::string& collection = "c") {
    return run(lifecycle_->count_bulk_update(id_, database_, collection, std::move(filter),
                                             std::move(path)));
  }
  Result<Count> count_rename(std::optional<std::string> filter, std::vector<std::string> path,
                             std::string name) {
    return run(lifecycle_->count_bulk_rename(id_, database_, "c", std::move(filter),
                                             std::move(path), std::move(name)));
  }
  Result<bulk_update::BulkAnswer> set_all(std::optional<std::string> filter,
                                          std::vector<std::string> path,
                                          const std::string& new_value) {
    return run(lifecycle_->bulk_update(id_, database_, "c", std::move(filter), std::move(path),
                                       value(new_value)));
  }
  Result<bulk_update::BulkAnswer> rename_all(std::optional<std::string> filter,
                                             std::vector<std::string> path, std::string name) {
    return run(lifecycle_->bulk_rename(id_, database_, "c", std::move(filter), std::move(path),
                                       std::move(name)));
  }

  Result<di::InsertAnswer> insert_doc(const std::string& source,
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
  // The server's own reason, since its code proves that nothing ran.
  const auto refused = [](const std::string& reply) {
    return reply.starts_with(R"({"status":"rejected","code":)") &&
           reply.find("collation") != std::string::npos;
  };
  const std::string saved = answer(save_doc("{_id: 1, v: 1.5}", "{_id: 1, v: 2}"));
  EXPECT_TRUE(refused(saved)) << saved;
  // A save never ends query sessions.
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 1u);
  const std::string deleted = answer(delete_doc("{_id: 1, v: 1.5}"));
  EXPECT_TRUE(refused(deleted)) << deleted;
  // Nor does a delete the server refused outright: nothing of it ran.
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 1u);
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
  const std::string kConcernUnknown =
      R"({"status":"unknown","code":64,"codeName":"WriteConcernFailed",)"
      R"("message":"waiting for replication timed out"})";
  struct Case {
    std::string fixture, save;
  };
  const std::vector<Case> saves = {
      {R"({"n": 1, "nModified": 1, "ok": 1.0})", R"({"status":"applied"})"},
      // The matched count decides: nothing modified is still saved.
      {R"({"n": 1, "nModified": 0, "ok": 1.0})", R"({"status":"applied"})"},
      {R"({"n": 0, "nModified": 0, "ok": 1.0})", R"({"status":"conflict"})"},
      {wce, kConcernUnknown},
      // A filter the server cannot parse ran nowhere.
      {R"({"ok": 0.0, "errmsg": "unknown operator: $getField", "code": 168,
          "codeName": "InvalidPipelineOperator"})",
       R"({"status":"rejected","code":168,"codeName":"InvalidPipelineOperator",)"
       R"("message":"unknown operator: $getField"})"},
      // Refusals that prove nothing ran carry the server's reason; any other
      // code, a time limit or an interruption among them, stays unknown.
      {R"({"ok": 0.0, "errmsg": "not authorized on db to execute command", "code": 13,
          "codeName": "Unauthorized"})",
       R"({"status":"rejected","code":13,"codeName":"Unauthorized",)"
       R"("message":"not authorized on db to execute command"})"},
      {R"({"n": 0, "nModified": 0, "writeErrors": [{"index": 0, "code": 121, "errmsg":
          "Document failed validation"}], "ok": 1.0})",
       R"({"status":"rejected","code":121,"codeName":"DocumentValidationFailure",)"
       R"("message":"Document failed validation"})"},
      {R"({"n": 0, "nModified": 0, "writeErrors": [{"index": 0, "code": 11000, "errmsg":
          "E11000 duplicate key error collection: db.c index: k_1 dup key: { k: 1 }"}],
          "ok": 1.0})",
       R"({"status":"rejected","code":11000,"codeName":"DuplicateKey","message":"E11000 )"
       R"(duplicate key error collection: db.c index: k_1 dup key: { k: 1 }"})"},
      {R"({"ok": 0.0, "errmsg": "operation exceeded time limit", "code": 50})",
       R"({"status":"unknown","code":50,"codeName":"MaxTimeMSExpired",)"
       R"("message":"operation exceeded time limit"})"},
      {R"({"ok": 0.0, "errmsg": "interrupted", "code": 11601})",
       R"({"status":"unknown","code":11601,"codeName":"Interrupted","message":"interrupted"})"},
  };
  for (const auto& c : saves) {
    proxy_->answer_command("update", c.fixture);
    EXPECT_EQ(answer(save_doc("{_id: 1}", "{_id: 1, v: 2}")), c.save) << c.fixture;
  }
  const std::vector<Case> deletes = {
      {R"({"n": 1, "ok": 1.0})", R"({"status":"applied"})"},
      {R"({"n": 0, "ok": 1.0})", R"({"status":"conflict"})"},
      {wce, kConcernUnknown},
      {R"({"ok": 0.0, "errmsg": "not authorized", "code": 13})",
       R"({"status":"rejected","code":13,"codeName":"Unauthorized","message":"not authorized"})"},
      {R"({"ok": 0.0, "errmsg": "not implemented", "code": 238})",
       R"({"status":"rejected","code":238,"codeName":"NotImplemented",)"
       R"("message":"not implemented"})"},
      {R"({"ok": 0.0, "errmsg": "stepped down", "code": 189})",
       R"({"status":"unknown","code":189,"codeName":"PrimarySteppedDown",)"
       R"("message":"stepped down"})"},
  };
  for (const auto& c : deletes) {
    open_session("d" + std::to_string(&c - deletes.data()));
    proxy_->answer_command("delete", c.fixture);
    EXPECT_EQ(answer(delete_doc("{_id: 1}")), c.save) << c.fixture;
    // A delete that was sent ends the query sessions, even one that matched
    // nothing, unless the server refused it outright.
    EXPECT_EQ(lifecycle_->query_sessions()->live_count(), refused_outright(c.save) ? 1u : 0u)
        << c.fixture;
    (void)lifecycle_->query_sessions()->invalidate(id_);
  }
}

TEST_F(DocumentWritesTest, InsertsForReal) {
  open_session("q");
  auto fresh = insert_doc("{name: 'a'}");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(fresh->outcome.is(WriteOutcome::State::Applied));
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 0u);
  const auto* oid = fresh->inserted_id.get_if<BsonValue::ObjectId>();
  ASSERT_NE(oid, nullptr);
  EXPECT_EQ(answer(insert_doc("{name: 'b', n: Long('5'), _id: 'key-1'}")),
            R"({"status":"applied","insertedId":{"type":"string","value":"key-1"}})");
  // The server stores "_id" first; what was sent kept it where it was typed
  // (below).
  EXPECT_EQ(stored("c"),
            (std::vector<std::string>{
                R"({ "_id" : { "$oid" : ")" + oid->value + R"(" }, "name" : "a" })",
                R"({ "_id" : "key-1", "name" : "b", "n" : { "$numberLong" : "5" } })"}));

  // The same _id again: refused outright, which leaves the query sessions.
  open_session("q2");
  // With the server's code and its own words.
  EXPECT_TRUE(answer(insert_doc("{_id: 'key-1'}"))
                  .starts_with(R"({"status":"rejected","code":11000,"codeName":"DuplicateKey",)"
                               R"("message":")"));
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 1u);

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
  // The server's code, its name and its own words.
  const auto rejected = [](int code, const char* name) {
    return R"({"status":"rejected","code":)" + std::to_string(code) + R"(,"codeName":")" + name +
           R"(","message":"refused"})";
  };
  const std::string id = R"("insertedId":{"type":"int32","value":7})";
  struct Case {
    std::string fixture, outcome;
  };
  const std::vector<Case> cases = {
      {write_error(121), rejected(121, "DocumentValidationFailure")},
      {command_error(166), rejected(166, "CommandNotSupportedOnView")},
      {command_error(13), rejected(13, "Unauthorized")},
      {write_error(2), rejected(2, "BadValue")},
      {write_error(9), rejected(9, "FailedToParse")},
      {write_error(52), rejected(52, "DollarPrefixedFieldName")},
      {write_error(53), rejected(53, "InvalidIdField")},
      {command_error(66), rejected(66, "ImmutableField")},
      {command_error(238), rejected(238, "NotImplemented")},
      {command_error(115), rejected(115, "CommandNotSupported")},
      {write_error(14), rejected(14, "TypeMismatch")},
      // A code that does not prove the insert was refused: it may be stored.
      {write_error(50),
       R"({"status":"unknown","code":50,"codeName":"MaxTimeMSExpired","message":"refused",)" + id +
           "}"},
      {R"({"n": 1, "writeConcernError": {"code": 64, "errmsg": "timed out"}, "ok": 1.0})",
       R"({"status":"unknown","code":64,"codeName":"WriteConcernFailed","message":"timed out",)" +
           id + "}"},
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
  EXPECT_EQ(answer(save_doc("{_id: 1}", "{_id: 1, v: 2}")), unsent(de::kNeedsGetField));
  EXPECT_EQ(answer(delete_doc("{_id: 1}")), unsent(de::kNeedsGetField));
  // Inserts need no filter.
  EXPECT_EQ(answer(insert_doc("{_id: 3}")),
            R"({"status":"applied","insertedId":{"type":"int32","value":3}})");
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
      blocked(write_policy::kProtected),
      blocked(write_policy::kProtected),
      unsent("invalid MongoDB collection name"),
      unsent(de::kOriginalWithoutId),
      unsent(de::kIdImmutable),
      unsent(di::kInternalNamespace),
      unsent(di::kInternalNamespace),
      unsent(de::kInvalid),
      unsent("connection is not connected"),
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
  test::JobEnd job_end;
  lifecycle_->set_write_pause([opened, paused, token = job_end.token()] {
    paused->set_value();
    opened.wait();
  });
  auto late = std::async(std::launch::async, [&] { return answer(insert_doc("{_id: 1}")); });
  EXPECT_EQ(late.get(), unsent(di::kTimedOut));
  gate->set_value();
  // Once the job that held the write has ended, it has written or never will.
  lifecycle_->set_write_pause({});
  ASSERT_TRUE(job_end.wait(30s));
  EXPECT_TRUE(stored("c").empty());

  // An allowance revoked while the write waits: refused, nothing written.
  ASSERT_TRUE(lifecycle_->write_policy().set(id_, Protection{true, {}, {}}));
  ASSERT_TRUE(lifecycle_->write_policy().allow(Scope::make(id_), 5));
  lifecycle_->set_write_pause([this] { ASSERT_TRUE(lifecycle_->write_policy().revoke(id_)); });
  EXPECT_EQ(answer(insert_doc("{_id: 2}")), blocked(write_policy::kPermissionChanged));
  ASSERT_TRUE(lifecycle_->write_policy().allow(Scope::make(id_), 5));
  EXPECT_EQ(answer(save_doc("{_id: 2}", "{_id: 2, v: 1}")),
            blocked(write_policy::kPermissionChanged));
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

// The exact count and update documents, and what the test server makes of
// them: it lacks "$and", "$eq" and "$ne" in "$expr", so the count fails and
// the writes are refused for real, with its code and words, and nothing is
// changed.
TEST_F(DocumentWritesTest, BulkAsSentAndRefusedByTheTestServer) {
  seed("c", R"({"_id": 1, "a": {"b": 1}})");
  seed("c", R"({"_id": 2, "a": {"b": null, "c": 3}})");
  EXPECT_EQ(answer(count_set("{_id: 1}", {"a", "b"})),
            "error: could not count matching documents: Invalid $match :: caused by :: The "
            "operator $and is not implemented yet (code 238 NotImplemented)");
  open_session("q1");
  // Refused as a whole, in FerretDB's code and words: nothing ran.
  const std::string refused =
      R"({"status":"rejected","code":238,"codeName":"NotImplemented","message":"Invalid $match )"
      R"(:: caused by :: The operator $and is not implemented yet"})";
  EXPECT_EQ(answer(set_all(std::nullopt, {"a", "b"}, "{value: Long('5')}")), refused);
  // The loaded pages are as current as before: their sessions go on.
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 1u);
  open_session("q2");
  EXPECT_EQ(answer(rename_all("{}", {"a", "b"}, "c")), refused);
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 2u);
  EXPECT_EQ(
      stored("c"),
      (std::vector<std::string>{
          R"({ "_id" : { "$numberInt" : "1" }, "a" : { "b" : { "$numberInt" : "1" } } })",
          R"({ "_id" : { "$numberInt" : "2" }, "a" : { "b" : null, "c" : { "$numberInt" : "3" } } })"}));

  const auto type_test = [](const char* op, const char* path, const char* type) {
    return std::string(R"({ ")") + op + R"(" : [ { "$type" : ")" + path + R"(" }, ")" + type +
           R"(" ] })";
  };
  const std::string scope =
      type_test("$eq", "$a", "object") + ", " + type_test("$ne", "$a.b", "missing");
  const std::string concern =
      R"("writeConcern" : { "w" : "majority", "wtimeout" : { "$numberLong" : "10000" } })";
  EXPECT_EQ(
      recorder_->taken(),
      (std::vector<std::string>{
          R"({ "aggregate" : "c", "cursor" : {  }, "pipeline" : [ { "$match" : { "$and" : )"
          R"([ { "_id" : )"
          R"({ "$numberInt" : "1" } }, { "$expr" : { "$and" : [ )" +
              scope +
              R"( ] } } ] } }, { "$group" : { "_id" : { "$numberInt" : "1" }, "n" : { "$sum" : )"
              R"({ "$numberInt" : "1" } } } } ], "maxTimeMS" : { "$numberLong" : "15000" } })",
          R"({ "update" : "c", "ordered" : true, )" + concern +
              R"(, "updates" : [ { "q" : { "$expr" : { "$and" : [ )" + scope +
              R"( ] } }, "u" : { "$set" : { "a.b" : { "value" : { "$numberLong" : "5" } } } }, )"
              R"("multi" : true } ] })",
          R"({ "update" : "c", "ordered" : true, )" + concern +
              R"(, "updates" : [ { "q" : { "$expr" : { "$and" : [ )" + scope + ", " +
              type_test("$eq", "$a.c", "missing") +
              R"( ] } }, "u" : { "$rename" : { "a.b" : "a.c" } }, "multi" : true } ] })",
      }));
}

TEST_F(DocumentWritesTest, BulkOutcomesFromServerReplies) {
  struct Case {
    std::string fixture, outcome;
  };
  const std::vector<Case> counts = {
      {R"({"cursor": {"firstBatch": [{"_id": 1, "n": 7}], "id": 0, "ns": "d.c"}, "ok": 1.0})", "7"},
      // No document matched: the group stage yields nothing.
      {R"({"cursor": {"firstBatch": [], "id": 0, "ns": "d.c"}, "ok": 1.0})", "0"},
      {R"({"ok": 0.0, "errmsg": "operation exceeded time limit", "code": 50,
          "codeName": "MaxTimeMSExpired"})",
       "null"},
      {R"({"ok": 0.0, "errmsg": "not authorized", "code": 13, "codeName": "Unauthorized"})",
       "error: could not count matching documents: not authorized (code 13 Unauthorized)"},
  };
  for (const auto& c : counts) {
    proxy_->answer_command("aggregate", c.fixture);
    EXPECT_EQ(answer(count_set(std::nullopt, {"a"})), c.outcome) << c.fixture;
    EXPECT_EQ(answer(count_rename("{x: 1}", {"a"}, "b")), c.outcome) << c.fixture;
  }
  const std::vector<Case> writes = {
      {R"({"n": 3, "nModified": 2, "ok": 1.0})",
       R"({"status":"applied","matched":3,"modified":2})"},
      {R"({"n": 0, "nModified": 0, "ok": 1.0})",
       R"({"status":"applied","matched":0,"modified":0})"},
      {R"({"n": 2, "nModified": 1, "writeErrors": [{"index": 0, "code": 11000, "errmsg":
          "E11000 duplicate key error collection: d.c index: u_1 dup key: { u: 1 }"}],
          "ok": 1.0})",
       // A write error: the server stopped part way, after it may have
       // changed other documents.
       R"({"status":"unknown","code":11000,"codeName":"DuplicateKey","message":"E11000 )"
       R"(duplicate key error collection: d.c index: u_1 dup key: { u: 1 }"})"},
      {R"({"n": 3, "nModified": 3, "writeConcernError": {"code": 64, "codeName":
          "WriteConcernFailed", "errmsg": "waiting for replication timed out"}, "ok": 1.0})",
       R"({"status":"unknown","code":64,"codeName":"WriteConcernFailed",)"
       R"("message":"waiting for replication timed out"})"},
      // A refusal of the whole command with a code a server gives at a
      // document: it may have changed others first.
      {R"({"ok": 0.0, "errmsg": "Document failed validation", "code": 121})",
       R"({"status":"unknown","code":121,"codeName":"DocumentValidationFailure",)"
       R"("message":"Document failed validation"})"},
      // One given before anything ran.
      {R"({"ok": 0.0, "errmsg": "not authorized on d to execute command", "code": 13,
          "codeName": "Unauthorized"})",
       R"({"status":"rejected","code":13,"codeName":"Unauthorized",)"
       R"("message":"not authorized on d to execute command"})"},
      {R"({"ok": 0.0, "errmsg": "operation exceeded time limit", "code": 50})",
       R"({"status":"unknown","code":50,"codeName":"MaxTimeMSExpired",)"
       R"("message":"operation exceeded time limit"})"},
  };
  for (const auto& c : writes) {
    proxy_->answer_command("update", c.fixture);
    // The attempt ends the connection's query sessions, whatever came of it,
    // a write error part way included; a refusal of the whole write, after
    // which nothing of it ran, leaves them.
    const std::size_t left = refused_outright(c.outcome) ? 1u : 0u;
    open_session("s");
    EXPECT_EQ(answer(set_all("{x: 1}", {"a"}, "{value: 1}")), c.outcome) << c.fixture;
    EXPECT_EQ(lifecycle_->query_sessions()->live_count(), left) << c.fixture;
    (void)lifecycle_->query_sessions()->invalidate(id_);
    open_session("r");
    EXPECT_EQ(answer(rename_all(std::nullopt, {"a"}, "b")), c.outcome) << c.fixture;
    EXPECT_EQ(lifecycle_->query_sessions()->live_count(), left) << c.fixture;
    (void)lifecycle_->query_sessions()->invalidate(id_);
  }
  // Counts never end query sessions.
  open_session("kept");
  proxy_->answer_command("aggregate", counts[0].fixture);
  EXPECT_EQ(answer(count_set(std::nullopt, {"a"})), "7");
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 1u);
}

// A refusal of the whole bulk write, by its code. The server changed every
// document before it answered (FerretDB refuses the scoped filter, so the
// change is made directly and the proxy answers the program's update): a code
// a server may give at a document proves nothing, and the write is unknown
// with the server's words, its query sessions ended. Only a code a server
// gives before it runs anything is a refusal that leaves them. A save of one
// document answered with the same code is still refused: nothing of it ran.
TEST_F(DocumentWritesTest, BulkRefusalsProveNothingRanOnlyBeforeRunning) {
  for (int i = 0; i < 300; ++i) seed("c", R"({"_id": )" + std::to_string(i) + R"(, "a": 0})");
  struct Case {
    test::ServerRefusal refusal;
    bool before_running;
  };
  std::vector<Case> cases;
  for (const auto& refusal : test::kDocumentRefusals) cases.push_back({refusal, false});
  for (const auto& refusal : test::kNothingRanRefusals) cases.push_back({refusal, true});
  for (const test::ServerRefusal& refusal :
       {test::ServerRefusal{9, "FailedToParse"}, test::ServerRefusal{26, "NamespaceNotFound"},
        test::ServerRefusal{73, "InvalidNamespace"}}) {
    cases.push_back({refusal, true});
  }
  int applied = 0;
  for (const auto& [refusal, before_running] : cases) {
    const std::string message = "refused with " + std::to_string(refusal.code);
    const std::string said = R"(,"code":)" + std::to_string(refusal.code) + R"(,"codeName":")" +
                             refusal.name + R"(","message":")" + message + R"("})";
    const std::string told =
        (before_running ? R"({"status":"rejected")" : R"({"status":"unknown")") + said;
    for (const bool rename : {false, true}) {
      SCOPED_TRACE(refusal.name + (rename ? " (rename)" : " (set)"));
      if (!before_running) {
        update_directly("c", R"({"$set": {"a": )" + std::to_string(++applied) + "}}");
      }
      proxy_->answer_command("update", test::refusal_reply(refusal, message));
      open_session("s");
      EXPECT_EQ(answer(rename ? rename_all(std::nullopt, {"a"}, "b")
                              : set_all(std::nullopt, {"a"}, "{value: 1}")),
                told);
      EXPECT_EQ(lifecycle_->query_sessions()->live_count(), before_running ? 1u : 0u);
      (void)lifecycle_->query_sessions()->invalidate(id_);
      EXPECT_EQ(answer(save_doc("{_id: 0, a: 0}", "{_id: 0, a: 9}")),
                R"({"status":"rejected")" + said);
    }
  }
  proxy_->clear_answers();
  // The server had changed every document the refusals were told for.
  const auto documents = stored("c");
  ASSERT_EQ(documents.size(), 300u);
  EXPECT_EQ(documents.back(), R"({ "_id" : { "$numberInt" : "299" }, "a" : { "$numberInt" : ")" +
                                  std::to_string(applied) + R"(" } })");
}

// Every refusal is answered before any connection is used: nothing is sent,
// no query session ends, and a protected target with a bad path hears about
// the path.
TEST_F(DocumentWritesTest, BulkRefusalsSendNothing) {
  ASSERT_TRUE(lifecycle_->write_policy().set(id_, Protection{false, {database_}, {}}));
  open_session("q");
  const std::string huge_filter = "{a: '" + std::string(1'048'577, 'x') + "'}";
  BsonValue::Object huge;
  huge.fields.push_back({"s", BsonValue::String{std::string(4'194'304, 'v')}});
  const std::vector<std::string> deep_path(100'000, "p");
  struct Case {
    std::string name, answer, expected;
  };
  const auto error = [](const std::string& text) { return "error: " + text; };
  const std::vector<Case> cases = {
      {"protected, 101 segments",
       answer(set_all(std::nullopt, std::vector<std::string>(101, "p"), "{value: 1}")),
       bulk_not_sent(bulk_update::kChooseProperty)},
      {"protected, valid path", answer(set_all(std::nullopt, {"a"}, "{value: 1}")),
       bulk_blocked(write_policy::kProtected)},
      {"protected rename, same name", answer(rename_all(std::nullopt, {"a"}, "a")),
       bulk_not_sent(bulk_update::kSameName)},
      {"protected rename", answer(rename_all(std::nullopt, {"a"}, "b")),
       bulk_blocked(write_policy::kProtected)},
      {"count, same name", answer(count_rename(std::nullopt, {"a"}, "a")),
       error(bulk_update::kSameName)},
      {"filter over 1 MiB", answer(count_set(huge_filter, {"a"})),
       error(documents::kFilterTooLarge)},
      {"$where deep inside",
       answer(count_set("{$or: [{a: {$elemMatch: {$and: [{$where: 'sleep(1)'}]}}}]}", {"a"})),
       error(documents::kServerJavaScript)},
      {"10^5 segments", answer(count_set(std::nullopt, deep_path)),
       error(bulk_update::kChooseProperty)},
      {"NUL in a name", answer(count_rename(std::nullopt, {"a"}, std::string("b\0c", 3))),
       error(std::string(bulk_update::kInvalidNewName) + bulk_update::kBadSegment)},
      {"NUL in the path", answer(count_set(std::nullopt, {std::string("a\0", 2)})),
       error(bulk_update::kBadSegment)},
      {"_id", answer(count_set(std::nullopt, {"_id", "x"})), error(bulk_update::kIdReadOnly)},
      {"value over 4 MiB",
       answer(run(lifecycle_->bulk_update(id_, "unprotected", "c", std::nullopt, {"a"},
                                          BsonValue(std::move(huge))))),
       bulk_not_sent(document_edit::kJsonTooLarge)},
      {"bad collection",
       answer(run(lifecycle_->count_bulk_update(id_, database_, "a$b", std::nullopt, {"a"}))),
       error("invalid MongoDB collection name")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, c.expected) << c.name;
  EXPECT_TRUE(recorder_->taken().empty());
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 1u);
}

// Time limits shrunk from 20, 125 and 120 seconds so that each can be passed
// in a test; the pause point and the proxy hold the work past them.
TEST_F(DocumentWritesTest, BulkTimeLimitsAndPermits) {
  lifecycle_->set_bulk_limits({2s, 4s, 2s});
  // A count the server never answers.
  proxy_->stall_command("aggregate");
  EXPECT_EQ(answer(count_set(std::nullopt, {"a"})),
            std::string("error: ") + bulk_update::kCountTimedOut);
  proxy_->release();

  // A write whose answer never comes: unknown once its own wait is over, and
  // the query sessions end.
  open_session("q");
  proxy_->hold_reply("update");
  EXPECT_EQ(answer(set_all(std::nullopt, {"a"}, "{value: 1}")), R"({"status":"unknown"})");
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 0u);
  proxy_->release();
  recorder_->taken();

  // Held before the attempt past the operation's limit: not sent, with the
  // time-out text, sessions kept, and nothing written even after the hold
  // ends.
  open_session("q");
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  test::JobEnd job_end;
  lifecycle_->set_write_pause([opened, token = job_end.token()] { opened.wait(); });
  lifecycle_->set_bulk_limits({2s, 2s, 10s});
  EXPECT_EQ(answer(rename_all(std::nullopt, {"a"}, "b")),
            bulk_update::BulkAnswer{WriteOutcome::not_sent(bulk_update::kTimedOut)}.to_json());
  gate->set_value();
  lifecycle_->set_write_pause({});
  ASSERT_TRUE(job_end.wait(30s));
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 1u);

  // An allowance revoked while the write waits: blocked, nothing sent.
  ASSERT_TRUE(lifecycle_->write_policy().set(id_, Protection{true, {}, {}}));
  ASSERT_TRUE(lifecycle_->write_policy().allow(Scope::make(id_), 5));
  lifecycle_->set_write_pause([this] { ASSERT_TRUE(lifecycle_->write_policy().revoke(id_)); });
  EXPECT_EQ(answer(set_all(std::nullopt, {"a"}, "{value: 2}")),
            bulk_blocked(write_policy::kPermissionChanged));
  EXPECT_EQ(lifecycle_->query_sessions()->live_count(), 1u);
  EXPECT_TRUE(recorder_->taken().empty());
}

// A disconnect between the server's acknowledgement and the end check:
// unknown, never applied.
TEST_F(DocumentWritesTest, BulkAnswerAfterADisconnectIsUnknown) {
  proxy_->rewrite_replies({"update"}, [](const driver::Document&) {
    return *driver::Document::from_json(R"({"n": 1, "nModified": 1, "ok": 1.0})");
  });
  proxy_->hold_reply("update");
  auto write = std::async(std::launch::async,
                          [&] { return answer(set_all(std::nullopt, {"a"}, "{value: 1}")); });
  ASSERT_TRUE(proxy_->wait_for_held_replies(1));
  ASSERT_TRUE(run(lifecycle_->disconnect(id_)));
  proxy_->release();
  EXPECT_EQ(write.get(), R"({"status":"unknown"})");
}

// Answered after the short pool's socket time-out (shortened here to
// seconds): the write runs on the long pool and its answer arrives.
TEST_F(DocumentWritesTest, BulkWriteAnsweredAfterTheShortSocketTimeOut) {
  driver::Client::Options options;
  options.socket_timeout = 2s;
  lifecycle_->set_connect_function([options, recorder = recorder_](const std::string& target) {
    auto with_observer = options;
    with_observer.observer = recorder->observer();
    return lifecycle::connect_client(target, std::move(with_observer));
  });
  // The fixture's connection sets its own socket time-out: this one does not.
  const std::string id = save(proxy_->uri());
  ASSERT_TRUE(run(lifecycle_->connect(id)));
  proxy_->rewrite_replies({"update"}, [](const driver::Document&) {
    return *driver::Document::from_json(R"({"n": 3, "nModified": 2, "ok": 1.0})");
  });
  proxy_->hold_reply("update");
  auto write = std::async(std::launch::async, [&] {
    return answer(
        run(lifecycle_->bulk_update(id, database_, "c", std::nullopt, {"a"}, value("{value: 1}"))));
  });
  ASSERT_TRUE(proxy_->wait_for_held_replies(1));
  // A ping sent after the write on a pool with the same short time-out has
  // its socket cut: by then the write has waited longer than that.
  proxy_->stall_command("ping");
  auto probe = driver::Client::create(proxy_->uri(), options);
  ASSERT_TRUE(probe);
  auto popped = (*probe)->pop();
  ASSERT_TRUE(popped);
  bson_t ping = BSON_INITIALIZER;
  BSON_APPEND_INT32(&ping, "ping", 1);
  EXPECT_FALSE((*popped)->command("admin", ping));
  bson_destroy(&ping);
  ASSERT_EQ(write.wait_for(0s), std::future_status::timeout);
  proxy_->release();
  EXPECT_EQ(write.get(), R"({"status":"applied","matched":3,"modified":2})");
  (void)run(lifecycle_->disconnect(id));
  (void)run(lifecycle_->remove(id));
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
            R"({"ok":true,"value":{"status":"applied","insertedId":{"type":"int32","value":4}}})");
  proxy_->answer_command("update", R"({"n": 1, "nModified": 1, "ok": 1.0})");
  const std::string four =
      R"({"type":"object","fields":[{"name":"_id","value":{"type":"int32","value":4}}]})";
  EXPECT_EQ(call("save_document",
                 "{" + target + R"(,"original":)" + four + R"(,"replacement":)" + four + "}"),
            R"({"ok":true,"value":{"status":"applied"}})");
  proxy_->answer_command("delete", R"({"n": 0, "ok": 1.0})");
  EXPECT_EQ(call("delete_document", "{" + target + R"(,"original":)" + four + "}"),
            R"({"ok":true,"value":{"status":"conflict"}})");

  proxy_->answer_command("aggregate",
                         R"({"cursor": {"firstBatch": [{"_id": 1, "n": 12}], "id": 0, "ns": "d.c"},
                         "ok": 1.0})");
  EXPECT_EQ(call("count_bulk_update", "{" + target + R"(,"filter":null,"path":["a","b"]})"),
            R"({"ok":true,"value":12})");
  EXPECT_EQ(
      call("count_bulk_rename", "{" + target + R"(,"filter":"{x: 1}","path":["a"],"name":"b"})"),
      R"({"ok":true,"value":12})");
  proxy_->answer_command("aggregate", R"({"ok": 0.0, "errmsg": "operation exceeded time limit",
                         "code": 50, "codeName": "MaxTimeMSExpired"})");
  EXPECT_EQ(call("count_bulk_update", "{" + target + R"(,"path":["a"]})"),
            R"({"ok":true,"value":null})");
  proxy_->answer_command("update", R"({"n": 3, "nModified": 2, "ok": 1.0})");
  EXPECT_EQ(
      call("bulk_update",
           "{" + target + R"(,"filter":null,"path":["a"],"value":{"type":"int32","value":5}})"),
      R"({"ok":true,"value":{"status":"applied","matched":3,"modified":2}})");
  EXPECT_EQ(call("bulk_rename", "{" + target + R"(,"filter":"{}","path":["a"],"name":"b"})"),
            R"({"ok":true,"value":{"status":"applied","matched":3,"modified":2}})");
  EXPECT_EQ(
      call("bulk_rename", "{" + target + R"(,"filter":"{}","path":["a"],"name":"a"})"),
      R"({"ok":true,"value":{"status":"not_sent","message":"enter a different property name"}})");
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
      {R"({"_id": 1, "n": {"$numberDouble": "1.0"}})", "{_id: 1, n: 1.0}",
       R"({"status":"applied"})"},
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
