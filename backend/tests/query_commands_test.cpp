// The query commands through the real dispatcher against the test server
// (FerretDB on loopback) and the real secret store: paging compared with a
// direct driver read, the reply and result byte limits, pages from the end,
// cancellation, idle expiry on an injected clock, batch time limits and
// disconnects made real by a loopback proxy, counts and one-shot queries.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <mutex>
#include <optional>

#include "await_support.hpp"
#include "bridge/dispatcher.hpp"
#include "db/driver.hpp"
#include "db/lifecycle.hpp"
#include "db/native.hpp"
#include "db/query_batches.hpp"
#include "ferretdb_server.hpp"
#include "ids.hpp"
#include "lib.hpp"
#include "runtime.hpp"
#include "tcp_proxy.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

using test::run;

std::string text_json(const std::string& text) { return json::serialize(json::value(text)); }

// A monotonic clock the test can move forward.
struct TestClock {
  std::atomic<std::int64_t> offset_ms{0};
  query_sessions::Clock clock() {
    return [this] {
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms.load());
    };
  }
};

// A direct driver connection to the test server, outside the code under test.
class Direct {
 public:
  explicit Direct(const std::string& uri) {
    auto client = driver::Client::create(uri, {});
    EXPECT_TRUE(client);
    client_ = *client;
    auto popped = client_->pop();
    EXPECT_TRUE(popped);
    popped_ = std::move(popped.value());
  }
  mongoc_collection_t* collection(const std::string& db, const std::string& name) {
    return mongoc_client_get_collection(popped_->get(), db.c_str(), name.c_str());
  }
  void insert(const std::string& db, const std::string& name, std::vector<driver::Document> docs) {
    mongoc_collection_t* coll = collection(db, name);
    for (std::size_t begin = 0; begin < docs.size(); begin += 1000) {
      const bson_t* chunk[1000];
      std::size_t n = 0;
      for (std::size_t i = begin; i < std::min(docs.size(), begin + 1000); ++i)
        chunk[n++] = &docs[i].get();
      bson_error_t error;
      ASSERT_TRUE(mongoc_collection_insert_many(coll, chunk, n, nullptr, nullptr, &error))
          << error.message;
    }
    mongoc_collection_destroy(coll);
  }
  // Every document of a find, as tagged JSON through the value model (an
  // independent path from the direct writer under test).
  std::vector<std::string> read(const std::string& db, const std::string& name,
                                const std::string& opts_json) {
    mongoc_collection_t* coll = collection(db, name);
    auto opts = driver::Document::from_json(opts_json);
    EXPECT_TRUE(opts);
    bson_t filter = BSON_INITIALIZER;
    mongoc_cursor_t* cursor =
        mongoc_collection_find_with_opts(coll, &filter, &opts->get(), nullptr);
    std::vector<std::string> out;
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) {
      auto value = native::from_native(*doc);
      EXPECT_TRUE(value);
      // Through the same JSON reader as the replies, so that number layout
      // does not count.
      out.push_back(json::serialize(json::parse(bson_value::to_json(*value))));
    }
    bson_error_t error;
    EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
    return out;
  }

  // Every document of an aggregate, as read() gives them.
  std::vector<std::string> aggregate(const std::string& db, const std::string& name,
                                     const std::string& pipeline_json) {
    mongoc_collection_t* coll = collection(db, name);
    auto pipeline = driver::Document::from_json(pipeline_json);
    EXPECT_TRUE(pipeline) << pipeline_json;
    mongoc_cursor_t* cursor =
        mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, &pipeline->get(), nullptr, nullptr);
    std::vector<std::string> out;
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) {
      auto value = native::from_native(*doc);
      EXPECT_TRUE(value);
      out.push_back(json::serialize(json::parse(bson_value::to_json(*value))));
    }
    bson_error_t error;
    EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
    return out;
  }

 private:
  std::shared_ptr<driver::Client> client_;
  driver::PooledClientPtr popped_;
};

driver::Document doc_json(const std::string& text) {
  auto doc = driver::Document::from_json(text);
  EXPECT_TRUE(doc) << text;
  return doc ? *doc : driver::Document();
}

// A document whose tagged JSON is `bytes` long give or take a few bytes.
driver::Document padded(int id, std::size_t bytes) {
  driver::Document doc;
  BSON_APPEND_INT32(doc.mut(), "_id", id);
  std::string pad(bytes - 60, 'x');
  BSON_APPEND_UTF8(doc.mut(), "p", pad.c_str());
  return doc;
}

struct Batch {
  bool ok = false;
  json::value value;
  std::vector<std::string> documents;  // each document's compact JSON
  bool has_more() const { return value.at("hasMore").as_bool(); }
  bool byte_limit() const { return value.as_object().contains("stopReason"); }
};

class QueryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto uri = test::mongodb_uri();
    VELNOR_NEEDS(uri, "VELNOR_TEST_MONGODB_URI is not set");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    VELNOR_NEEDS(bus != nullptr && *bus != '\0', "needs a D-Bus session with a secret store");
    server_uri_ = *uri;
    state_.registry = ConnectionLifecycle::from_directory(
        dir_.path(), lifecycle::StoreAccess::system(), clock_.clock());
    database_ = "queries_" + ids::new_uuid_v4().substr(0, 8);
    direct_ = std::make_unique<Direct>(server_uri_);
  }
  void TearDown() override {
    if (!state_.registry) return;
    for (const auto& id : saved_) {
      (void)run(state_.registry->disconnect(id));
      (void)run(state_.registry->remove(id));
    }
  }

  std::string connect(const std::string& uri) {
    auto info = connections::validate_connection_uri(uri);
    EXPECT_TRUE(info);
    auto saved = run(
        state_.registry->insert_protected_with_color({"test", uri}, *info, std::nullopt, false));
    EXPECT_TRUE(saved);
    std::string id = saved ? saved->id : std::string();
    saved_.push_back(id);
    auto connected = run(state_.registry->connect(id));
    EXPECT_TRUE(connected) << (connected ? "" : connected.error());
    return id;
  }

  bridge::Answer call(const std::string& command, const json::object& args) {
    bridge::Dispatcher dispatcher(&state_, nullptr, bridge::all_bodies());
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    auto answer = std::make_shared<std::promise<bridge::Answer>>();
    auto future = answer->get_future();
    dispatcher.dispatch(command, args,
                        [answer](bridge::Answer a) { answer->set_value(std::move(a)); });
    if (future.wait_for(60s) != std::future_status::ready) std::abort();
    return future.get();
  }

  json::object find_args(const std::string& id, const std::string& coll, std::string request_id,
                         std::uint32_t limit = 10000, std::string sort = "{}",
                         std::uint32_t budget = 256) {
    return json::object{
        {"id", id},         {"database", database_}, {"collection", coll},     {"filter", "{}"},
        {"sort", sort},     {"projection", "{}"},    {"limit", limit},         {"skip", 0},
        {"fromEnd", false}, {"budgetMib", budget},   {"requestId", request_id}};
  }

  Batch batch_of(const bridge::Answer& answer) {
    Batch out;
    out.ok = answer.ok;
    out.value = json::parse(answer.json);
    if (!answer.ok) return out;
    for (const auto& doc : out.value.at("documents").as_array())
      out.documents.push_back(json::serialize(doc));
    return out;
  }
  json::object aggregation_args(const std::string& id, const std::string& coll,
                                const std::string& pipeline, std::string request_id,
                                json::value through = nullptr, std::uint32_t limit = 10000) {
    return json::object{{"id", id},           {"database", database_},
                        {"collection", coll}, {"pipeline", pipeline},
                        {"through", through}, {"limit", limit},
                        {"budgetMib", 256},   {"requestId", request_id}};
  }
  // Pages an aggregation to the end; the documents.
  std::vector<std::string> aggregate_all(const json::object& args) {
    std::vector<std::string> docs;
    Batch batch = batch_of(call("start_aggregation", args));
    const std::string request(args.at("requestId").as_string());
    while (true) {
      EXPECT_TRUE(batch.ok) << json::serialize(batch.value);
      if (!batch.ok) break;
      docs.insert(docs.end(), batch.documents.begin(), batch.documents.end());
      if (!batch.has_more()) break;
      batch = next(request);
    }
    return docs;
  }
  Batch start(const json::object& args) { return batch_of(call("start_query", args)); }
  Batch next(const std::string& query_id) {
    return batch_of(call("next_query_batch", json::object{{"queryId", query_id}}));
  }
  std::string error_of(const bridge::Answer& answer) {
    EXPECT_FALSE(answer.ok) << answer.json;
    return answer.json;
  }

  // Pages to the end; the sizes of the batches.
  std::vector<std::size_t> page_all(const json::object& args, std::vector<std::string>& docs,
                                    std::vector<bool>* more = nullptr) {
    std::vector<std::size_t> sizes;
    Batch batch = start(args);
    while (true) {
      EXPECT_TRUE(batch.ok) << json::serialize(batch.value);
      if (!batch.ok) break;
      EXPECT_EQ(batch.value.at("queryId").as_string(), args.at("requestId").as_string());
      EXPECT_FALSE(batch.byte_limit());
      sizes.push_back(batch.documents.size());
      if (more) more->push_back(batch.has_more());
      docs.insert(docs.end(), batch.documents.begin(), batch.documents.end());
      if (!batch.has_more()) break;
      batch = next(std::string(args.at("requestId").as_string()));
    }
    return sizes;
  }

  test::TempDir dir_;
  TestClock clock_;
  ManagedState state_;
  std::string server_uri_;
  std::string database_;
  std::unique_ptr<Direct> direct_;
  std::vector<std::string> saved_;
};

TEST_F(QueryCommandsTest, PagingToTheEndMatchesADirectDriverRead) {
  const std::string id = connect(server_uri_);
  std::vector<driver::Document> docs;
  // A full page of 10,000 documents. The test server reads and sorts the whole
  // collection in memory for every sorted find (it would not use an index on
  // "n"), within the find's maxTimeMS of 5 s: so the documents are small, and
  // every hundredth, spread over the batches, carries the text, number and
  // nested values whose JSON is compared. With all 10,000 that large, the sort
  // overran the 5 s on a loaded machine ("operation exceeded time limit").
  for (int i = 0; i < 10000; ++i) {
    std::string text = "{\"_id\": " + std::to_string(i) + ", \"n\": " + std::to_string(i % 7);
    if (i % 100 == 0) {
      text += ", \"s\": \"name " + std::to_string(i) +
              " é\\\"\", \"d\": 1.5, \"nested\": {\"a\": [1, {\"b\": null}], \"t\": true}";
    }
    docs.push_back(doc_json(text + "}"));
  }
  direct_->insert(database_, "big", std::move(docs));

  std::vector<std::string> paged;
  std::vector<bool> more;
  auto sizes = page_all(find_args(id, "big", ids::new_uuid_v4(), 10000, "{n: -1}"), paged, &more);
  ASSERT_EQ(sizes.size(), 100u);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i], 100u);
    EXPECT_EQ(more[i], i + 1 < sizes.size());
  }
  // "_id" is the final sort key, so the order is total.
  auto expected = direct_->read(database_, "big", R"({"sort": {"n": -1, "_id": 1}})");
  ASSERT_EQ(paged.size(), expected.size());
  EXPECT_EQ(paged, expected);

  // A limit of 250: 100, 100 and 50 documents.
  std::vector<std::string> limited;
  more.clear();
  EXPECT_EQ(page_all(find_args(id, "big", ids::new_uuid_v4(), 250, "{n: 1}"), limited, &more),
            (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));

  // Pages counted from the end hold the last documents, last first.
  auto args = find_args(id, "big", ids::new_uuid_v4(), 5, "{n: 1}");
  args["fromEnd"] = true;
  args["skip"] = 2;
  std::vector<std::string> tail;
  page_all(args, tail);
  auto ascending = direct_->read(database_, "big", R"({"sort": {"n": 1, "_id": 1}})");
  ASSERT_EQ(tail.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(tail[i], ascending[ascending.size() - 3 - i]);
}

TEST_F(QueryCommandsTest, ExactlyOneFullBatchThenAnEmptyOne) {
  const std::string id = connect(server_uri_);
  std::vector<driver::Document> docs;
  for (int i = 0; i < 100; ++i) docs.push_back(doc_json("{\"_id\": " + std::to_string(i) + "}"));
  direct_->insert(database_, "hundred", std::move(docs));
  const std::string request = ids::new_uuid_v4();
  Batch first = start(find_args(id, "hundred", request, 500));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.documents.size(), 100u);
  EXPECT_TRUE(first.has_more());
  Batch second = next(request);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(json::serialize(second.value),
            R"({"queryId":")" + request + R"(","documents":[],"hasMore":false})");
  // Ended with its last batch: a late request fails, a cancel still answers null.
  EXPECT_EQ(error_of(call("next_query_batch", {{"queryId", request}})),
            text_json("query cancelled or expired"));
  EXPECT_EQ(call("cancel_query", {{"queryId", request}}).json, "null");
}

// A next batch is answered by the driver thread that collected it: no
// command thread runs between the cursor and the answer. Refusals before the
// batch still arrive through the delivery.
TEST_F(QueryCommandsTest, NextBatchesAreAnsweredByTheDriverThreadThatCollectsThem) {
  const std::string id = connect(server_uri_);
  std::vector<driver::Document> docs;
  for (int i = 0; i < 200; ++i) docs.push_back(doc_json("{\"_id\": " + std::to_string(i) + "}"));
  direct_->insert(database_, "threads", std::move(docs));
  // Only the fixture's own direct client is out, once what earlier tests in
  // this process left behind has ended.
  const driver::LiveObjects idle{1, 0};
  ASSERT_TRUE(test::eventually([&] { return driver::live_objects() == idle; }, 40s));
  const std::string request = ids::new_uuid_v4();
  ASSERT_TRUE(start(find_args(id, "threads", request)).ok);

  struct Delivered {
    bridge::Answer answer;
    bool driver_thread = false;
    bool command_thread = false;
    // The driver objects alive as the answer leaves.
    driver::LiveObjects live;
  };
  auto dispatch = [&](const json::object& args) {
    bridge::Dispatcher dispatcher(&state_, nullptr, bridge::all_bodies());
    auto delivered = std::make_shared<std::promise<Delivered>>();
    dispatcher.set_delivery([delivered](std::function<void()> fn) {
      Delivered out;
      out.driver_thread = runtime::on_driver_thread();
      out.command_thread = runtime::on_runtime_worker();
      out.live = driver::live_objects();
      fn();
      delivered->set_value(std::move(out));
    });
    auto answer = std::make_shared<bridge::Answer>();
    auto future = delivered->get_future();
    dispatcher.dispatch("next_query_batch", args, [answer](bridge::Answer a) { *answer = a; });
    if (future.wait_for(60s) != std::future_status::ready) std::abort();
    Delivered out = future.get();
    out.answer = *answer;
    return out;
  };

  // A full batch that keeps the session, then the empty last one that ends it.
  for (std::size_t expected : {100u, 0u}) {
    SCOPED_TRACE(expected);
    Delivered next = dispatch({{"queryId", request}});
    ASSERT_TRUE(next.answer.ok) << next.answer.json;
    const Batch batch = batch_of(next.answer);
    EXPECT_EQ(batch.documents.size(), expected);
    EXPECT_EQ(batch.has_more(), expected != 0);
    EXPECT_TRUE(next.driver_thread);
    EXPECT_FALSE(next.command_thread);
    // The session that the last batch ended has given its cursor and its
    // pooled client back before the answer leaves, so that the next session
    // can pop the same client.
    const driver::LiveObjects session{idle.pooled_clients + 1, idle.cursors + 1};
    EXPECT_EQ(next.live, expected != 0 ? session : idle);
  }
  const std::pair<json::object, std::string> refusals[] = {
      {json::object{},
       R"("invalid args `queryId` for command `next_query_batch`: command next_query_batch missing required key queryId")"},
      {json::object{{"queryId", request}}, text_json("query cancelled or expired")},
      {json::object{{"queryId", "NOT-AN-ID"}},
       text_json("requestId must be a lowercase hyphenated UUID")},
  };
  for (const auto& [args, text] : refusals) {
    SCOPED_TRACE(text);
    Delivered refused = dispatch(args);
    EXPECT_EQ(error_of(refused.answer), text);
  }
}

// The reply that completes a find's page says whether one more document
// matches after it ("beyondPage"), also when that document lies in the
// server's next batch; no other reply says so, and no aggregation does.
TEST_F(QueryCommandsTest, TheReplyThatCompletesAFindsPageSaysWhetherMoreFollow) {
  const std::string id = connect(server_uri_);
  std::vector<driver::Document> docs;
  for (int i = 0; i < 101; ++i) docs.push_back(doc_json("{\"_id\": " + std::to_string(i) + "}"));
  direct_->insert(database_, "peek", std::move(docs));
  const auto ascending = direct_->read(database_, "peek", R"({"sort": {"_id": 1}})");
  ASSERT_EQ(ascending.size(), 101u);
  struct Case {
    const char* name;
    std::uint32_t limit;
    std::uint64_t skip;
    bool from_end;
    std::vector<std::size_t> sizes;
    std::vector<bool> beyond;
    int last_id;  // of the page's last document, -1 for none
  };
  const Case cases[] = {
      {"a page with more after it", 10, 0, false, {10}, {true}, 9},
      {"the page that ends on the last document", 10, 91, false, {10}, {false}, 100},
      {"a page the end cuts short", 10, 95, false, {6}, {false}, 100},
      {"a whole batch, the next document in the server's next batch",
       100,
       0,
       false,
       {100},
       {true},
       99},
      {"every document, over two batches", 101, 0, false, {100, 1}, {false, false}, 100},
      {"a page past the end", 10, 200, false, {0}, {false}, -1},
      {"from the end, more before it", 10, 0, true, {10}, {true}, 91},
      {"from the end, down to the first document", 10, 91, true, {10}, {false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = ids::new_uuid_v4();
    auto args = find_args(id, "peek", request, c.limit, "{_id: 1}");
    args["skip"] = c.skip;
    args["fromEnd"] = c.from_end;
    std::vector<std::size_t> sizes;
    std::vector<bool> beyond;
    std::vector<std::string> page;
    for (Batch batch = start(args);; batch = next(request)) {
      ASSERT_TRUE(batch.ok) << json::serialize(batch.value);
      sizes.push_back(batch.documents.size());
      const auto* said = batch.value.as_object().if_contains("beyondPage");
      if (said != nullptr) {
        EXPECT_TRUE(said->as_bool());
      }
      beyond.push_back(said != nullptr);
      page.insert(page.end(), batch.documents.begin(), batch.documents.end());
      if (!batch.has_more()) break;
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(beyond, c.beyond);
    // The document that told of more is not delivered.
    if (c.last_id < 0) {
      EXPECT_TRUE(page.empty());
    } else {
      ASSERT_FALSE(page.empty());
      EXPECT_EQ(page.back(), ascending[static_cast<std::size_t>(c.last_id)]);
    }
  }
  Batch aggregated = batch_of(call(
      "start_aggregation", aggregation_args(id, "peek", "[]", ids::new_uuid_v4(), nullptr, 10)));
  ASSERT_TRUE(aggregated.ok) << json::serialize(aggregated.value);
  EXPECT_EQ(aggregated.documents.size(), 10u);
  EXPECT_FALSE(aggregated.value.as_object().contains("beyondPage"));
}

// A find asked for its boundary names the document at the page's edge with
// the page the reader came from: "before" (read with the page, one place
// early, and never one of its documents) or "after" (the document past a
// full page), as {_id} alone, or the document as projected when the
// projection leaves out _id; "before" is null when nothing stands before.
TEST_F(QueryCommandsTest, AFindAskedForItsBoundaryNamesTheDocumentAtItsEdge) {
  const std::string id = connect(server_uri_);
  std::vector<driver::Document> docs;
  for (int i = 0; i < 30; ++i)
    docs.push_back(
        doc_json("{\"_id\": " + std::to_string(i) + ", \"n\": " + std::to_string(i) + "}"));
  direct_->insert(database_, "edges", std::move(docs));
  const auto edge = [](const std::string& field, int value) {
    return R"({"type":"object","fields":[{"name":")" + field +
           R"(","value":{"type":"int32","value":)" + std::to_string(value) + "}}]}";
  };
  struct Case {
    const char* name;
    const char* boundary;
    std::uint64_t skip;
    bool from_end;
    const char* projection;
    std::vector<int> page;              // the documents' n, in server order
    std::optional<std::string> before;  // its JSON; "" for absent
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"before a middle page",
       "before",
       10,
       false,
       "{}",
       {10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
       edge("_id", 9),
       std::nullopt},
      {"before the last page, cut short by the end",
       "before",
       25,
       false,
       "{}",
       {25, 26, 27, 28, 29},
       edge("_id", 24),
       std::nullopt},
      {"before a page just past the end",
       "before",
       30,
       false,
       "{}",
       {},
       edge("_id", 29),
       std::nullopt},
      {"before a page with nothing before it", "before", 31, false, "{}", {}, "null", std::nullopt},
      {"after a full page",
       "after",
       10,
       false,
       "{}",
       {10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
       std::nullopt,
       edge("_id", 20)},
      {"after the page that ends the collection",
       "after",
       20,
       false,
       "{}",
       {20, 21, 22, 23, 24, 25, 26, 27, 28, 29},
       std::nullopt,
       std::nullopt},
      {"before a page read from the end",
       "before",
       10,
       true,
       "{}",
       {19, 18, 17, 16, 15, 14, 13, 12, 11, 10},
       edge("_id", 20),
       std::nullopt},
      {"before, the projection leaving out _id",
       "before",
       10,
       false,
       "{_id: 0}",
       {10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
       edge("n", 9),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = find_args(id, "edges", ids::new_uuid_v4(), 10, "{n: 1}");
    args["skip"] = c.skip;
    args["fromEnd"] = c.from_end;
    args["projection"] = c.projection;
    args["boundary"] = c.boundary;
    Batch batch = start(args);
    ASSERT_TRUE(batch.ok) << json::serialize(batch.value);
    std::vector<int> page;
    for (const auto& doc : batch.value.at("documents").as_array()) {
      for (const auto& field : doc.at("fields").as_array())
        if (field.at("name").as_string() == "n")
          page.push_back(static_cast<int>(field.at("value").at("value").as_int64()));
    }
    EXPECT_EQ(page, c.page);
    const auto* before = batch.value.as_object().if_contains("before");
    EXPECT_EQ(before ? std::optional(json::serialize(*before)) : std::nullopt, c.before);
    const auto* after = batch.value.as_object().if_contains("after");
    EXPECT_EQ(after ? std::optional(json::serialize(*after)) : std::nullopt, c.after);
  }
  // A page read without a boundary names neither edge.
  Batch plain = start(find_args(id, "edges", ids::new_uuid_v4(), 10, "{n: 1}"));
  ASSERT_TRUE(plain.ok);
  EXPECT_FALSE(plain.value.as_object().contains("before"));
  EXPECT_FALSE(plain.value.as_object().contains("after"));
  // No document stands before the first one; and there are only two edges.
  for (const auto& [boundary, skip] : {std::pair{"before", 0}, std::pair{"beside", 5}}) {
    auto args = find_args(id, "edges", ids::new_uuid_v4(), 10, "{n: 1}");
    args["skip"] = skip;
    args["boundary"] = boundary;
    EXPECT_EQ(error_of(call("start_query", args)), text_json(query_sessions::kInvalidBoundary));
  }
}

TEST_F(QueryCommandsTest, ReplyCapBudgetAndCarriedDocuments) {
  const std::string id = connect(server_uri_);
  // Budget of 1 MiB over documents of about 300,000 bytes: three, then the stop.
  std::vector<driver::Document> small;
  for (int i = 0; i < 6; ++i) small.push_back(padded(i, 300000));
  direct_->insert(database_, "mid", std::move(small));
  Batch budget = start(find_args(id, "mid", ids::new_uuid_v4(), 100, "{}", 1));
  ASSERT_TRUE(budget.ok) << json::serialize(budget.value);
  EXPECT_EQ(budget.documents.size(), 3u);
  EXPECT_FALSE(budget.has_more());
  EXPECT_EQ(budget.value.at("stopReason").as_string(), "byteLimit");

  // Two documents of 3 MiB: one per reply, the second carried over.
  std::vector<driver::Document> large;
  for (int i = 0; i < 2; ++i) large.push_back(padded(i, 3 * 1048576));
  direct_->insert(database_, "large", std::move(large));
  const std::string request = ids::new_uuid_v4();
  Batch first = start(find_args(id, "large", request, 100, "{}", 128));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.documents.size(), 1u);
  EXPECT_TRUE(first.has_more());
  EXPECT_LE(json::serialize(first.value).size(), 4194304u);
  Batch two = next(request);
  ASSERT_TRUE(two.ok);
  ASSERT_EQ(two.documents.size(), 1u);
  EXPECT_NE(first.documents[0], two.documents[0]);
  EXPECT_FALSE(two.has_more());

  // A document whose JSON alone is about 4,194,200 bytes fits no reply.
  std::vector<driver::Document> huge;
  huge.push_back(padded(0, 4194200));
  direct_->insert(database_, "huge", std::move(huge));
  EXPECT_EQ(error_of(call("start_query", find_args(id, "huge", ids::new_uuid_v4()))),
            text_json("query document exceeds batch byte budget"));
}

TEST_F(QueryCommandsTest, CancelAndIdleExpiry) {
  const std::string id = connect(server_uri_);
  std::vector<driver::Document> docs;
  for (int i = 0; i < 300; ++i) docs.push_back(doc_json("{\"_id\": " + std::to_string(i) + "}"));
  direct_->insert(database_, "c", std::move(docs));

  const std::string cancelled = ids::new_uuid_v4();
  ASSERT_TRUE(start(find_args(id, "c", cancelled)).ok);
  EXPECT_EQ(call("cancel_query", {{"queryId", cancelled}}).json, "null");
  EXPECT_EQ(error_of(call("next_query_batch", {{"queryId", cancelled}})),
            text_json("query cancelled or expired"));
  // A spent id cannot start again.
  EXPECT_EQ(error_of(call("start_query", find_args(id, "c", cancelled))),
            text_json("query cancelled or expired"));

  // Ids are checked first; an unknown id cancels fine and is then spent.
  std::string upper = ids::new_uuid_v4();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(error_of(call("cancel_query", {{"queryId", upper}})),
            text_json("requestId must be a lowercase hyphenated UUID"));
  const std::string early = ids::new_uuid_v4();
  EXPECT_EQ(call("cancel_query", {{"queryId", early}}).json, "null");
  EXPECT_EQ(error_of(call("start_query", find_args(id, "c", early))),
            text_json("query cancelled or expired"));

  // A session left alone for 60 seconds is ended; the id is forgotten a
  // minute after that.
  const std::string idle = ids::new_uuid_v4();
  ASSERT_TRUE(start(find_args(id, "c", idle)).ok);
  clock_.offset_ms += 59000;  // real time passes too
  ASSERT_TRUE(next(idle).ok);
  clock_.offset_ms += 60000;
  EXPECT_EQ(error_of(call("next_query_batch", {{"queryId", idle}})),
            text_json("query cancelled or expired"));
  clock_.offset_ms += 60000;
  EXPECT_TRUE(start(find_args(id, "c", idle)).ok);
}

TEST_F(QueryCommandsTest, SlowBatchTimesOutAndDisconnectEndsSessions) {
  testing::TcpProxy proxy(*test::port_of(server_uri_));
  const std::string id = connect(proxy.uri("?directConnection=true"));
  std::vector<driver::Document> docs;
  for (int i = 0; i < 300; ++i) docs.push_back(doc_json("{\"_id\": " + std::to_string(i) + "}"));
  direct_->insert(database_, "slow", std::move(docs));

  const std::string slow = ids::new_uuid_v4();
  ASSERT_TRUE(start(find_args(id, "slow", slow)).ok);
  proxy.stall_command("getMore");
  EXPECT_EQ(error_of(call("next_query_batch", {{"queryId", slow}})),
            text_json("MongoDB query batch timed out"));
  EXPECT_EQ(error_of(call("next_query_batch", {{"queryId", slow}})),
            text_json("query cancelled or expired"));
  proxy.cut();
  proxy.release();

  // A cancel during a batch that hangs ends it at once.
  const std::string hung = ids::new_uuid_v4();
  ASSERT_TRUE(start(find_args(id, "slow", hung)).ok);
  proxy.stall_command("getMore");
  auto pending = std::async(std::launch::async, [&] {
    return call("next_query_batch", {{"queryId", hung}});
  });
  ASSERT_TRUE(proxy.wait_for_held(1));
  EXPECT_EQ(call("cancel_query", {{"queryId", hung}}).json, "null");
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(error_of(pending.get()), text_json("query cancelled or expired"));
  proxy.cut();
  proxy.release();

  // Disconnecting ends the connection's sessions; a new connection pages again.
  const std::string before = ids::new_uuid_v4();
  ASSERT_TRUE(start(find_args(id, "slow", before)).ok);
  ASSERT_TRUE(run(state_.registry->disconnect(id)));
  EXPECT_EQ(error_of(call("next_query_batch", {{"queryId", before}})),
            text_json("query cancelled or expired"));
  EXPECT_EQ(error_of(call("start_query", find_args(id, "slow", ids::new_uuid_v4()))),
            text_json("connection is not connected"));
  ASSERT_TRUE(run(state_.registry->connect(id)));
  std::vector<std::string> all;
  page_all(find_args(id, "slow", ids::new_uuid_v4()), all);
  EXPECT_EQ(all.size(), 300u);
}

TEST_F(QueryCommandsTest, CancelsAndDeadlinesAtEveryWaitLeaveNoDriverObjectBehind) {
  testing::TcpProxy proxy(*test::port_of(server_uri_));
  const std::string id = connect(proxy.uri("?directConnection=true"));
  std::vector<driver::Document> docs;
  for (int i = 0; i < 300; ++i) docs.push_back(doc_json("{\"_id\": " + std::to_string(i) + "}"));
  direct_->insert(database_, "waits", std::move(docs));
  // Only the fixture's own direct client is out, once what earlier tests in
  // this process left on stalled sockets has ended.
  ASSERT_TRUE(test::eventually(
      [] {
        return driver::live_objects() == driver::LiveObjects{1, 0};
      },
      40s));
  const auto baseline = driver::live_objects();
  const std::size_t off_thread = runtime::off_driver_thread_destructions();

  // Each wait of a batch that reaches the server, held there by the proxy,
  // ended by a cancel or by the batch's own time limit.
  struct Case {
    const char* step;     // the batch: the first (find or aggregate) or a later one (getMore)
    const char* command;  // what the proxy holds
    bool cancel;
  };
  const Case cases[] = {{"start", "find", true},      {"start", "find", false},
                        {"start", "aggregate", true}, {"start", "aggregate", false},
                        {"next", "getMore", true},    {"next", "getMore", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.command + (c.cancel ? " cancelled" : " timed out"));
    const std::string request = ids::new_uuid_v4();
    const std::string command = c.command;
    if (std::string(c.step) == "next") {
      ASSERT_TRUE(start(find_args(id, "waits", request)).ok);
    }
    proxy.stall_command(c.command);
    auto pending = std::async(std::launch::async, [&] {
      if (command == "find") return call("start_query", find_args(id, "waits", request));
      if (command == "aggregate")
        return call("start_aggregation", aggregation_args(id, "waits", "[]", request));
      return call("next_query_batch", {{"queryId", request}});
    });
    ASSERT_TRUE(proxy.wait_for_held(1));
    if (c.cancel) {
      EXPECT_EQ(call("cancel_query", {{"queryId", request}}).json, "null");
    }
    ASSERT_EQ(pending.wait_for(c.cancel ? 5s : 15s), std::future_status::ready);
    const std::string error = error_of(pending.get());
    if (c.cancel) {
      EXPECT_EQ(error, text_json("query cancelled or expired"));
    } else if (command == "aggregate") {
      // The aggregate's own ten seconds start a little after the batch's:
      // reached at the same wake-up, the aggregate's text is the answer.
      EXPECT_TRUE(error == text_json("MongoDB query batch timed out") ||
                  error == text_json("MongoDB aggregation timed out"))
          << error;
    } else {
      EXPECT_EQ(error, text_json("MongoDB query batch timed out"));
    }
    // The session is gone whatever ended it.
    EXPECT_EQ(error_of(call("next_query_batch", {{"queryId", request}})),
              text_json("query cancelled or expired"));
    // The driver call still waits on the server; once it fails, everything
    // it held goes on a driver thread.
    proxy.cut();
    proxy.release();
    EXPECT_TRUE(test::eventually([&] { return driver::live_objects() == baseline; }, 10s))
        << "popped clients " << driver::live_objects().pooled_clients << " (was "
        << baseline.pooled_clients << "), cursors " << driver::live_objects().cursors << " (was "
        << baseline.cursors << ")";
  }
  EXPECT_EQ(runtime::off_driver_thread_destructions(), off_thread);
  std::vector<std::string> all;
  page_all(find_args(id, "waits", ids::new_uuid_v4()), all);
  EXPECT_EQ(all.size(), 300u);
}

TEST_F(QueryCommandsTest, StartChecksInOrder) {
  const std::string id = connect(server_uri_);
  struct Case {
    const char* key;
    json::value value;
    const char* error;
    bool spends_id;
  };
  const std::string over_skip = "9223372036854775808";
  const std::vector<Case> cases = {
      {"requestId", "not-a-uuid", "requestId must be a lowercase hyphenated UUID", false},
      {"budgetMib", 0, "query result budget must be between 1 and 256", false},
      {"budgetMib", 257, "query result budget must be between 1 and 256", false},
      {"database", "a.b", "invalid MongoDB database name", true},
      {"collection", "a$b", "invalid MongoDB collection name", true},
      {"limit", 0, "query limit must be between 1 and 10000", true},
      {"limit", 10001, "query limit must be between 1 and 10000", true},
      {"skip", json::parse(over_skip), "query skip must be between 0 and 9223372036854775807",
       true},
      {"filter", "{a: {$elemMatch: {$where: 'x'}}}",
       "server-side JavaScript is not allowed in query filters", true},
      {"filter", "[1]", "query filter must be a document", true},
      {"filter", "", "invalid MongoDB query filter", true},
      {"sort", "{a: 2}", "sort directions must be 1 or -1", true},
      {"projection", "{a: 1, b: 0}", "cannot mix projection inclusion and exclusion", true},
  };
  for (const auto& c : cases) {
    const std::string request = ids::new_uuid_v4();
    auto args = find_args(id, "any", request);
    args[c.key] = c.value;
    EXPECT_EQ(error_of(call("start_query", args)), text_json(c.error)) << c.key;
    // A refusal before the claim leaves the id unused.
    auto retry = call("start_query", find_args(id, "any", request));
    if (c.spends_id) {
      EXPECT_EQ(retry.json, text_json("query cancelled or expired")) << c.key;
    } else {
      EXPECT_TRUE(retry.ok) << c.key << " " << retry.json;
    }
  }
  // The largest signed skip is sent as it is.
  auto args = find_args(id, "any", ids::new_uuid_v4());
  args["skip"] = json::parse("9223372036854775807");
  auto at_max = call("start_query", args);
  EXPECT_TRUE(at_max.ok) << at_max.json;
}

TEST_F(QueryCommandsTest, CountsAndOneShotQueries) {
  const std::string id = connect(server_uri_);
  std::vector<driver::Document> docs;
  for (int i = 0; i < 21; ++i)
    docs.push_back(
        doc_json("{\"_id\": " + std::to_string(i) + ", \"k\": " + std::to_string(i % 2) + "}"));
  direct_->insert(database_, "n", std::move(docs));
  auto count = [&](const std::string& filter) {
    return call("count_query",
                {{"id", id}, {"database", database_}, {"collection", "n"}, {"filter", filter}});
  };
  EXPECT_EQ(count("{}").json, R"({"count":21})");
  EXPECT_EQ(count("{k: 1}").json, R"({"count":10})");
  EXPECT_EQ(count("{_id: {$gte: 0}}").json, R"({"count":21})");
  EXPECT_EQ(error_of(count("{$where: 'true'}")),
            text_json("server-side JavaScript is not allowed in query filters"));

  auto query = [&](std::uint32_t limit, const std::string& filter = "{}") {
    return call("query_documents", {{"id", id},
                                    {"database", database_},
                                    {"collection", "n"},
                                    {"filter", filter},
                                    {"limit", limit}});
  };
  auto twenty = query(20);
  ASSERT_TRUE(twenty.ok) << twenty.json;
  auto parsed = json::parse(twenty.json);
  EXPECT_EQ(parsed.at("documents").as_array().size(), 20u);
  EXPECT_TRUE(parsed.at("hasMore").as_bool());
  auto all = json::parse(query(21).json);
  EXPECT_EQ(all.at("documents").as_array().size(), 21u);
  EXPECT_FALSE(all.at("hasMore").as_bool());
  for (std::uint32_t bad : {0u, 101u})
    EXPECT_EQ(error_of(query(bad)), text_json("query limit must be between 1 and 100"));
  EXPECT_EQ(error_of(query(5, "{$or: [{a: 1}, {$function: {}}]}")),
            text_json("server-side JavaScript is not allowed in query filters"));

  ASSERT_TRUE(run(state_.registry->disconnect(id)));
  EXPECT_EQ(error_of(count("{}")), text_json("connection is not connected"));
}

TEST_F(QueryCommandsTest, AggregationsPageToTheEndLikeADirectRun) {
  const std::string id = connect(server_uri_);
  std::vector<driver::Document> docs;
  for (int i = 0; i < 500; ++i) {
    docs.push_back(doc_json("{\"_id\": " + std::to_string(i) + ", \"g\": " + std::to_string(i % 5) +
                            ", \"tags\": [\"a\", \"b\"], \"x\": 1}"));
  }
  direct_->insert(database_, "agg", std::move(docs));

  const std::string unwound =
      "[{$match: {g: {$lt: 4}}}, {$unwind: '$tags'}, {$project: {g: 1, tags: 1}}, "
      "{$sort: {_id: 1, tags: 1}}]";
  const std::string unwound_json =
      R"({"pipeline": [{"$match": {"g": {"$lt": 4}}}, {"$unwind": "$tags"},)"
      R"( {"$project": {"g": 1, "tags": 1}}, {"$sort": {"_id": 1, "tags": 1}}, {"$limit": 10000}]})";
  auto paged = aggregate_all(aggregation_args(id, "agg", unwound, ids::new_uuid_v4()));
  EXPECT_EQ(paged.size(), 800u);
  EXPECT_EQ(paged, direct_->aggregate(database_, "agg", unwound_json));

  const std::string grouped =
      "[{$group: {_id: '$g', n: {$sum: 1}}}, {$sort: {_id: -1}}, {$limit: 3}]";
  auto groups = aggregate_all(aggregation_args(id, "agg", grouped, ids::new_uuid_v4()));
  EXPECT_EQ(groups,
            direct_->aggregate(database_, "agg",
                               R"({"pipeline": [{"$group": {"_id": "$g", "n": {"$sum": 1}}},)"
                               R"( {"$sort": {"_id": -1}}, {"$limit": 3}, {"$limit": 10000}]})"));
  ASSERT_EQ(groups.size(), 3u);

  // `through` cuts the pipeline: one stage, none, or one too many.
  EXPECT_EQ(aggregate_all(aggregation_args(id, "agg", unwound, ids::new_uuid_v4(), 1)).size(),
            400u);
  EXPECT_EQ(aggregate_all(aggregation_args(id, "agg", unwound, ids::new_uuid_v4(), 0, 7)).size(),
            7u);
  EXPECT_EQ(error_of(call("start_aggregation",
                          aggregation_args(id, "agg", unwound, ids::new_uuid_v4(), 5))),
            text_json("preview stage no longer exists"));
  EXPECT_EQ(
      error_of(call("start_aggregation",
                    aggregation_args(id, "agg", unwound, ids::new_uuid_v4(), nullptr, 10001))),
      text_json("output limit must be between 1 and 10000"));
  auto over_budget = aggregation_args(id, "agg", unwound, ids::new_uuid_v4());
  over_budget["budgetMib"] = 257;
  EXPECT_EQ(error_of(call("start_aggregation", over_budget)),
            text_json("invalid aggregation result budget"));
}

TEST_F(QueryCommandsTest, AggregationFailuresAreDiagnostics) {
  testing::TcpProxy proxy(*test::port_of(server_uri_));
  const std::string id = connect(proxy.uri("?directConnection=true"));
  std::vector<driver::Document> docs;
  for (int i = 0; i < 300; ++i) docs.push_back(doc_json("{\"_id\": " + std::to_string(i) + "}"));
  direct_->insert(database_, "fail", std::move(docs));

  // The server refuses an unknown operator when the aggregate starts.
  auto refused =
      call("start_aggregation",
           aggregation_args(id, "fail", "[{$match: {}}, {$project: {a: {$noSuchOp: 1}}}]",
                            ids::new_uuid_v4()));
  ASSERT_FALSE(refused.ok);
  auto diagnostic = json::parse(refused.json);
  ASSERT_TRUE(diagnostic.is_object()) << refused.json;
  EXPECT_EQ(diagnostic.at("kind").as_string(), "aggregation");
  EXPECT_EQ(diagnostic.at("phase").as_string(), "start");
  EXPECT_EQ(json::serialize(diagnostic.at("stages")), R"(["$match","$project"])");

  // A later batch whose connection is cut fails as a diagnostic of phase
  // "batch" (the test server cannot kill another client's cursor).
  const std::string request = ids::new_uuid_v4();
  Batch first =
      batch_of(call("start_aggregation", aggregation_args(id, "fail", "[{$match: {}}]", request)));
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(first.has_more());
  proxy.cut();
  auto later = call("next_query_batch", {{"queryId", request}});
  ASSERT_FALSE(later.ok);
  auto batch_failure = json::parse(later.json);
  ASSERT_TRUE(batch_failure.is_object()) << later.json;
  EXPECT_EQ(batch_failure.at("phase").as_string(), "batch");
  EXPECT_EQ(batch_failure.at("category").as_string(), "connection");
  EXPECT_EQ(error_of(call("next_query_batch", {{"queryId", request}})),
            text_json("query cancelled or expired"));

  // A find session reports the same failure as plain text.
  const std::string find = ids::new_uuid_v4();
  ASSERT_TRUE(start(find_args(id, "fail", find)).ok);
  proxy.cut();
  EXPECT_EQ(error_of(call("next_query_batch", {{"queryId", find}})),
            text_json("could not query MongoDB documents"));
}

// The test server lacks $sample: the exact aggregate command sent is checked
// instead, captured with the driver's command monitoring.
TEST_F(QueryCommandsTest, AggregateCommandDocumentAsSent) {
  struct Recorder {
    std::mutex mutex;
    std::vector<std::string> aggregates;
  };
  auto recorder = std::make_shared<Recorder>();
  state_.registry->set_connect_function([recorder](const std::string& uri) {
    return lifecycle::connect_client(
        uri, [recorder](std::string_view, std::string_view name, const driver::Document& cmd) {
          if (name != "aggregate") return;
          json::object o = json::parse(cmd.json()).as_object();
          for (const char* noise : {"$db", "lsid", "$clusterTime", "$readPreference"})
            o.erase(noise);
          std::lock_guard lock(recorder->mutex);
          recorder->aggregates.push_back(json::serialize(o));
        });
  });
  const std::string id = connect(server_uri_);
  (void)call("start_aggregation",
             aggregation_args(id, "sampled", "[{$sample: {size: 3}}, {$count: 'n'}]",
                              ids::new_uuid_v4(), 1, 50));
  std::lock_guard lock(recorder->mutex);
  ASSERT_EQ(recorder->aggregates.size(), 1u);
  EXPECT_EQ(recorder->aggregates[0],
            R"({"aggregate":"sampled","pipeline":[{"$sample":{"size":3}},{"$limit":50}],)"
            R"("cursor":{"batchSize":100},"maxTimeMS":5000})");
}

}  // namespace
}  // namespace velnor
