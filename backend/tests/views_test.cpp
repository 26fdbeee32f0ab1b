// Views through the command dispatcher against the test server (FerretDB on
// loopback) and the real driver, with the command documents seen by the
// driver's command monitoring. FerretDB has no views: its listCollections
// lists none, and create with viewOn and collMod answer 238 (NotImplemented).
// View entries, long listings and the server's refusals therefore come from
// the test proxy answering in MongoDB 7.0's reply shapes, read by the real
// driver; the proxy also holds commands and replies, so that a lost reply,
// a second change meanwhile and the time limit happen for real.
#include "db/views.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
#include "db/native.hpp"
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

// Tests compare answers as whole strings, so the key order and the missing spaces here must match
// the envelope exactly. The text goes through json::serialize, which adds the quotes and escapes
// what JSON requires.
std::string error_answer(std::string_view text) {
  return R"({"ok":false,"error":)" + json::serialize(json::string(text)) + "}";
}

std::string outcome_answer(std::string_view status, std::string_view message) {
  // Write protection's refusal is told without the marker that opens it.
  const std::string shown =
      status == "blocked" ? write_policy::reason(message) : std::string(message);
  return R"({"ok":true,"value":{"status":")" + std::string(status) + R"(","message":)" +
         json::serialize(json::string(shown)) + "}}";
}

// The caller owns the result and must call bson_destroy on it. Text that does not parse is
// recorded as a test failure but still returns null, so fixtures have to be valid Extended JSON
// before they are dereferenced.
bson_t* bson_of(const std::string& extended_json) {
  bson_error_t error;
  bson_t* out = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(extended_json.data()),
                                   static_cast<ssize_t>(extended_json.size()), &error);
  EXPECT_NE(out, nullptr) << extended_json << ": " << error.message;
  return out;
}

// The commands of interest the driver starts, as canonical Extended JSON
// without the fields that change from run to run.
struct Recorder : std::enable_shared_from_this<Recorder> {
  // Guards `commands`: the observer runs on whichever thread sends the command, and some tests
  // start a change through std::async while the test thread goes on.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> commands;

  driver::CommandObserver observer() {
    // The closure holds a shared reference to the recorder, so it stays alive as long as a client
    // can still report a command. shared_from_this() requires that the recorder was made through a
    // shared_ptr, as SetUp does.
    return [self = shared_from_this()](std::string_view, std::string_view name,
                                       const driver::Document& command) {
      // Other commands, such as the driver's handshakes, are dropped here. Without this the tests
      // could not assert exact counts like "one lookup, then one change".
      static const std::set<std::string_view> kept_names = {"create", "collMod", "drop",
                                                            "listCollections"};
      if (kept_names.count(name) == 0) return;
      bson_t kept = BSON_INITIALIZER;
      // The noinit variant appends to a document that is already initialised, hence
      // BSON_INITIALIZER above. The excluded names are a variadic list that must end in nullptr.
      // What remains keeps the order in which the command was built, which the tests compare as
      // text.
      bson_copy_to_excluding_noinit(&command.get(), &kept, "lsid", "$db", "$clusterTime",
                                    "$readPreference", nullptr);
      char* text = bson_as_canonical_extended_json(&kept, nullptr);
      std::lock_guard lock(self->mutex);
      // The text is copied into the vector here, so the C string can be freed right after.
      self->commands.emplace_back(std::string(name), text);
      bson_free(text);
      bson_destroy(&kept);
    };
  }
  // Hands over what was recorded and leaves the list empty, so each step of a test sees only its
  // own commands. Tests also call it just to throw away what the preparation sent.
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(commands, {});
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Goes through taken(), so asking for the names empties the recorder as well; the command
    // texts cannot be read afterwards.
    for (auto& [name, text] : taken()) out.push_back(name);
    return out;
  }
};

class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto uri = test::mongodb_uri();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    VELNOR_NEEDS(uri && bus != nullptr && *bus != '\0',
                 "needs the test server and a D-Bus session with a secret store");
    static int counter = 0;
    // The process id separates test processes running at once, the counter separates tests within
    // one process: in process 4711 the second test gets vw_4711_2.
    database_ = "vw_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    proxy_ = std::make_unique<testing::TcpProxy>(
        static_cast<std::uint16_t>(std::atoi(uri->c_str() + uri->rfind(':') + 1)));
    lifecycle_ = ConnectionLifecycle::from_directory(dir_.path());
    recorder_ = std::make_shared<Recorder>();
    // Has to be set before connect() below, so that the client is made with the recorder attached.
    lifecycle_->set_connect_function([recorder = recorder_](const std::string& target) {
      return lifecycle::connect_client(target, recorder->observer());
    });
    state_.registry = lifecycle_;
    state_.claims = std::make_shared<JobClaims>();
    auto info = connections::validate_connection_uri(proxy_->uri());
    ASSERT_TRUE(info);
    // The saved connection points at the proxy, so everything the commands send can be answered,
    // held or cut there.
    auto saved = run(
        lifecycle_->insert_protected_with_color({"vw", proxy_->uri()}, *info, std::nullopt, false));
    ASSERT_TRUE(saved);
    id_ = saved->id;
    auto connected = run(lifecycle_->connect(id_));
    ASSERT_TRUE(connected) << connected.error();
    // Connects to the server itself, past proxy and recorder. Seeding and checking through this
    // client neither shows up among the recorded commands nor is affected by scripted answers.
    direct_ = *driver::Client::create(*uri, {});
  }

  void TearDown() override {
    // gtest runs TearDown even when SetUp ended early, so each part is cleaned up only if it was
    // created.
    if (!lifecycle_) return;
    if (proxy_) {
      // Scripted answers and held traffic go first, so that the disconnect below does not run into
      // what a test left behind.
      proxy_->clear_answers();
      proxy_->release();
    }
    (void)run(lifecycle_->disconnect(id_));
    (void)run(lifecycle_->remove(id_));
    // The popped client must outlive the database handle made from it; it is given back when this
    // block ends. The result of the drop is ignored, as the database may not exist.
    if (direct_) {
      auto popped = direct_->pop();
      mongoc_database_t* db = mongoc_client_get_database((*popped)->get(), database_.c_str());
      mongoc_database_drop(db, nullptr);
      mongoc_database_destroy(db);
    }
  }

  std::string call(const std::string& name, json::object args) {
    // Each call gets its own dispatcher, but all of them work on state_. Connections, claims and
    // sessions therefore carry over between calls, and two calls on different threads can meet in
    // the same claims.
    bridge::Dispatcher dispatcher(&state_, nullptr, bridge::all_bodies());
    // Answers are delivered at once on the thread that finishes them, because there is no event
    // loop in the test to post them to.
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    // A std::promise cannot be copied, so the callback shares it through a pointer, which also
    // keeps it alive until the answer is set.
    dispatcher.dispatch(name, args, [promise](bridge::Answer answer) {
      promise->set_value(bridge::envelope(answer));
    });
    // An answer that never comes ends the whole test process, so that no later test runs beside a
    // job that is still pending.
    if (future.wait_for(60s) != std::future_status::ready) std::abort();
    return future.get();
  }
  std::string names() { return call("list_view_names", {{"id", id_}, {"database", database_}}); }
  std::string get(const std::string& name) {
    return call("get_view", {{"id", id_}, {"database", database_}, {"name", name}});
  }
  // A request with every member, `expected` as get_view answered it.
  json::object request(const std::string& action, const std::string& name,
                       const std::string& source = "src",
                       const std::string& pipeline = R"([{$match: {a: 1}}])",
                       const std::string& collation = "") {
    // The defaults describe the same definition as kOptions and kStage. The pipeline is given in
    // relaxed form with unquoted keys, as a user may type it, so the tests also cover its parsing.
    return {
        {"id", id_},        {"database", database_}, {"name", name},          {"action", action},
        {"source", source}, {"pipeline", pipeline},  {"collation", collation}};
  }
  std::string change(json::object request) { return call("change_view", {{"request", request}}); }

  // A listCollections reply of MongoDB 7.0 with `entries` in its first batch.
  std::string listing(const std::string& entries) const {
    // Cursor id 0 tells the driver that the first batch is the whole listing, so it sends no
    // getMore, which the proxy would have no scripted answer for.
    return R"({"cursor": {"id": {"$numberLong": "0"}, "ns": ")" + database_ +
           R"(.$cmd.listCollections", "firstBatch": [)" + entries + R"(]}, "ok": 1.0})";
  }
  static std::string view_entry(const std::string& name, const std::string& options) {
    return R"({"name": ")" + name + R"(", "type": "view", "options": )" + options +
           R"(, "info": {"readOnly": true}})";
  }

  void seed(const std::string& collection) {
    auto popped = direct_->pop();
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database_.c_str(), collection.c_str());
    bson_t doc = BSON_INITIALIZER;
    BSON_APPEND_INT32(&doc, "_id", 1);
    // The insert creates the collection implicitly. The _id is fixed, so seeding the same existing
    // collection twice fails on the duplicate key.
    ASSERT_TRUE(mongoc_collection_insert_one(coll, &doc, nullptr, nullptr, nullptr));
    bson_destroy(&doc);
    mongoc_collection_destroy(coll);
  }
  std::vector<std::string> collections() {
    auto popped = direct_->pop();
    mongoc_database_t* db = mongoc_client_get_database((*popped)->get(), database_.c_str());
    // The array belongs to the caller and is freed with bson_strfreev below, independently of the
    // database handle. A failed listing returns null and comes out as an empty list, the same as
    // an empty database.
    char** listed = mongoc_database_get_collection_names_with_opts(db, nullptr, nullptr);
    mongoc_database_destroy(db);
    std::vector<std::string> out;
    for (char** n = listed; n != nullptr && *n != nullptr; ++n) out.emplace_back(*n);
    bson_strfreev(listed);
    // Sorted because the server promises no order and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Each session is claimed under a fresh id, so repeated calls add sessions instead of meeting an
  // earlier one. Tests use the live count to see whether a change ended the connection's sessions.
  void open_session() { ASSERT_TRUE(lifecycle_->query_sessions()->claim(ids::new_uuid_v4(), id_)); }
  std::size_t live_sessions() const { return lifecycle_->query_sessions()->live_count(); }

  // The definition get_view answers for a fixture entry, as the value a
  // request carries in `expected`.
  json::value loaded(const std::string& name, const std::string& options) {
    // Takes the value through get_view itself, so it has exactly the form a client would send
    // back. This leaves a listCollections in the recorder, and it clears all scripted answers, so
    // tests script their own only after calling it.
    proxy_->answer_command("listCollections", listing(view_entry(name, options)));
    auto answer = json::parse(get(name));
    proxy_->clear_answers();
    EXPECT_TRUE(answer.at("ok").as_bool()) << answer;
    return answer.at("value");
  }

  // Members are destroyed from the bottom up: the fixture lets go of the lifecycle before the
  // proxy its connection runs through, and the directory goes last.
  test::TempDir dir_;
  std::string database_;
  std::unique_ptr<testing::TcpProxy> proxy_;
  std::shared_ptr<ConnectionLifecycle> lifecycle_;
  std::shared_ptr<Recorder> recorder_;
  ManagedState state_;
  std::string id_;
  std::shared_ptr<driver::Client> direct_;
};

// The tail of each change command. Its last brace closes the whole command document, so it must
// come at the end of an expected text. The server waits up to 5 seconds for a majority, within the
// 10 seconds the command may take.
const std::string kLimits =
    R"("writeConcern" : { "w" : "majority", "wtimeout" : { "$numberInt" : "5000" } }, )"
    R"("maxTimeMS" : { "$numberInt" : "10000" } })";
const std::string kStage = R"("pipeline" : [ { "$match" : { "a" : { "$numberInt" : "1" } } } ], )";
// The stored form of the definition that request() describes by default. The 1 is read as an
// int32, which matters because definitions are compared by type as well as by value.
const std::string kOptions = R"({"viewOn": "src", "pipeline": [{"$match": {"a": 1}}]})";

TEST_F(ViewsTest, NameListing) {
  seed("plain");
  EXPECT_EQ(names(), R"({"ok":true,"value":[]})");
  auto sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 1u);
  // The server is asked for views only, so the seeded plain collection does not come back in the
  // listing.
  EXPECT_NE(sent[0].second.find(R"("filter" : { "type" : "view" })"), std::string::npos)
      << sent[0].second;

  const auto entries = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
      if (!out.empty()) out += ',';
      out += R"({"name":")" + name + R"(","type":"view"})";
    }
    return out;
  };
  proxy_->answer_command("listCollections", listing(entries({"b", "B", "a"})));
  // Names come back sorted by bytes, not as the server listed them and not by alphabet: "B" (0x42)
  // comes before "a" (0x61).
  EXPECT_EQ(names(), R"({"ok":true,"value":["B","a","b"]})");

  // The count and byte limits, each at the boundary and one over.
  std::vector<std::string> many;
  // The names v100000 to v109999 have 7 bytes each, 70,000 bytes in all. That is far below the
  // byte limit tested next, so only the count can refuse the list once v999999 is added.
  for (int i = 0; i < 10'000; ++i) many.push_back("v" + std::to_string(100'000 + i));
  proxy_->answer_command("listCollections", listing(entries(many)));
  auto answer = json::parse(names());
  ASSERT_TRUE(answer.at("ok").as_bool());
  EXPECT_EQ(answer.at("value").as_array().size(), 10'000u);
  many.push_back("v999999");
  proxy_->answer_command("listCollections", listing(entries(many)));
  EXPECT_EQ(names(), error_answer(views::kListingTooLarge));
  std::vector<std::string> long_names;
  // 16 names of 65,536 bytes are 1,048,576 bytes, exactly 1 MiB, with a count far below the other
  // limit. One more byte on the last name tips it over. Each name repeats its own letter, so they
  // are all distinct.
  for (char c = 'a'; c < 'a' + 16; ++c) long_names.push_back(std::string(65'536, c));
  proxy_->answer_command("listCollections", listing(entries(long_names)));
  answer = json::parse(names());
  ASSERT_TRUE(answer.at("ok").as_bool());
  EXPECT_EQ(answer.at("value").as_array().size(), 16u);
  long_names.back() += 'x';
  proxy_->answer_command("listCollections", listing(entries(long_names)));
  EXPECT_EQ(names(), error_answer(views::kListingTooLarge));

  // A refused listing and a bad database name.
  proxy_->answer_command(
      "listCollections",
      R"({"ok": 0.0, "errmsg": "not authorized", "code": 13, "codeName": "Unauthorized"})");
  // The server's own words are not passed on for a failed read; the caller gets one fixed message.
  EXPECT_EQ(names(), error_answer(views::kReadFailed));
  proxy_->clear_answers();
  // Emptied so that the check after the loop speaks only for the bad names: they are refused
  // before any command leaves.
  recorder_->taken();
  for (const std::string bad : {"a b", "a$", "a.b", "a/b", "a\\b", "a\"b", ""}) {
    EXPECT_EQ(call("list_view_names", {{"id", id_}, {"database", bad}}),
              error_answer("invalid MongoDB database name"))
        << bad;
  }
  EXPECT_TRUE(recorder_->taken().empty());
}

TEST_F(ViewsTest, DefinitionReading) {
  seed("plain");
  // The lookup filters by name alone, without the type. That is how an ordinary collection can be
  // told from a name that does not exist; a filter on views would make both look missing.
  EXPECT_EQ(get("plain"), error_answer(views::kNotAView));
  EXPECT_EQ(get("missing"), error_answer(views::kMissing));
  auto sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].second,
            R"({ "listCollections" : { "$numberInt" : "1" }, "filter" : )"
            R"({ "name" : "missing" }, "cursor" : { "batchSize" : )"
            R"({ "$numberInt" : "2" } }, "maxTimeMS" : { "$numberInt" : "5000" } })");

  // Fields in the server's order, collation only when the view has one.
  proxy_->answer_command("listCollections", listing(view_entry("v", kOptions)));
  auto answer = get("v");
  // rfind with position 0 only matches at the start, so this checks the prefix of the answer.
  EXPECT_EQ(answer.rfind(R"({"ok":true,"value":)", 0), 0u) << answer;
  EXPECT_EQ(answer.find("collation"), std::string::npos) << answer;
  proxy_->answer_command("listCollections",
                         listing(view_entry("v", R"({"viewOn": "src", "pipeline": [],
                                  "collation": {"locale": "fr", "strength": 2}})")));
  answer = get("v");
  // Must be checked before the order below: find returns npos for a missing field, the largest
  // value, and "pipeline" < npos would then hold for the wrong reason.
  EXPECT_NE(answer.find("collation"), std::string::npos) << answer;
  EXPECT_LT(answer.find("viewOn"), answer.find("pipeline"));
  EXPECT_LT(answer.find("pipeline"), answer.find("collation"));

  proxy_->answer_command(
      "listCollections",
      listing(
          R"({"name": "v", "type": "timeseries", "options": {"timeseries": {"timeField": "t"}}})"));
  EXPECT_EQ(get("v"), error_answer(views::kNotAView));
  proxy_->answer_command("listCollections", listing(R"({"name": "v", "type": "view"})"));
  // An entry that calls itself a view but has no options is a failed read, not "not a view": the
  // type is right, only the definition cannot be told.
  EXPECT_EQ(get("v"), error_answer(views::kReadFailed));

  // The 1 MiB display limit, measured on the answered JSON: a filler sized
  // so that the definition's JSON is exactly the limit, then one more byte.
  const auto options_with = [](std::size_t filler) {
    // The filler is plain ASCII that JSON does not escape, so each added character makes the
    // answer exactly one byte longer. The calculation below relies on that.
    return R"({"viewOn": "src", "pipeline": [{"$match": {"a": ")" + std::string(filler, 'x') +
           R"("}}]})";
  };
  const auto json_size = [&](std::size_t filler) {
    bson_t* doc = bson_of(options_with(filler));
    auto value = native::from_native(*doc);
    bson_destroy(doc);
    return bson_value::to_json(*value).size();
  };
  // The JSON is a fixed frame plus the filler. With a frame of k bytes, json_size(1'000) is 1'000
  // + k, so this comes to kMaxDefinitionBytes - k. The assertion below confirms it before the
  // boundary is tested.
  const std::size_t filler = 1'000 + (views::kMaxDefinitionBytes - json_size(1'000));
  ASSERT_EQ(json_size(filler), views::kMaxDefinitionBytes);
  proxy_->answer_command("listCollections", listing(view_entry("v", options_with(filler))));
  answer = get("v");
  // The limit applies to the definition alone; the envelope around it comes on top.
  EXPECT_EQ(answer.size(),
            views::kMaxDefinitionBytes + std::string(R"({"ok":true,"value":})").size());
  proxy_->answer_command("listCollections", listing(view_entry("v", options_with(filler + 1))));
  EXPECT_EQ(get("v"), error_answer(views::kDefinitionTooLarge));

  proxy_->clear_answers();
  recorder_->taken();
  EXPECT_EQ(get("a$"), error_answer("invalid MongoDB collection name"));
  EXPECT_EQ(get("  "), error_answer("invalid MongoDB collection name"));
  EXPECT_TRUE(recorder_->taken().empty());
}

// FerretDB's refusal of a view: 238, in its own words.
std::string not_implemented(const std::string& message) {
  // The message is inserted as it is, so the caller must pass it already escaped for JSON.
  return R"({"ok":true,"value":{"status":"rejected","code":238,"codeName":"NotImplemented",)"
         R"("message":")" +
         message + R"("}})";
}

// An outcome with no message.
std::string bare(std::string_view status) {
  // The message key is left out altogether, which is not the same answer as an empty message.
  return R"({"ok":true,"value":{"status":")" + std::string(status) + R"("}})";
}

// An outcome with the server's code, its name and its words.
std::string answered(std::string_view status, int code, std::string_view name,
                     std::string_view message) {
  return R"({"ok":true,"value":{"status":")" + std::string(status) + R"(","code":)" +
         std::to_string(code) + R"(,"codeName":)" + json::serialize(json::string(name)) +
         R"(,"message":)" + json::serialize(json::string(message)) + "}}";
}
// In a raw string the backslashes stay, so they are the JSON escapes that not_implemented() needs.
const std::string kNoViewOn =
    R"(create: support for field \"viewOn\" with value src is not implemented yet)";

TEST_F(ViewsTest, CreateUpdateAndDropAgainstTheServer) {
  // Create: FerretDB's 238 proves nothing ran, so the sessions keep running
  // although the command was sent.
  open_session();
  // A collation of blanks counts as none: the recorded command below has no collation field.
  EXPECT_EQ(change(request("create", "v", "src", R"([{$match: {a: 1}}])", " \n ")),
            not_implemented(kNoViewOn));
  EXPECT_EQ(live_sessions(), 1u);
  auto sent = recorder_->taken();
  // Each change first looks the name up and then sends its command. Here FerretDB has nothing
  // under "v", so the create goes out.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "listCollections");
  EXPECT_EQ(sent[1].second, R"({ "create" : "v", "viewOn" : "src", )" + kStage + kLimits);
  // A collation is sent only with create, parsed as a document.
  EXPECT_EQ(change(request("create", "v", "src", "[]", "{locale: 'fr'}")),
            not_implemented(kNoViewOn));
  sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].second, R"({ "create" : "v", "viewOn" : "src", "pipeline" : [  ], )"
                            R"("collation" : { "locale" : "fr" }, )" +
                                kLimits);

  // Create over an existing collection: a conflict, nothing sent; the
  // session opened above still runs.
  seed("c");
  EXPECT_EQ(change(request("create", "c")), outcome_answer("conflict", views::kExists));
  EXPECT_EQ(live_sessions(), 1u);
  EXPECT_EQ(recorder_->names(), (std::vector<std::string>{"listCollections"}));

  // Update: the lookup answers a view entry; collMod goes to the server,
  // which answers 238. The collation text is ignored, even when unparsable.
  auto expected = loaded("v", kOptions);
  recorder_->taken();
  // Only the lookup is scripted, because FerretDB has no view to list. The collMod passes through
  // the proxy and gets the server's real answer.
  proxy_->answer_command("listCollections", listing(view_entry("v", kOptions)));
  auto update = request("update", "v", "other", R"([{$project: {a: 1}}])", "{not a document");
  update["expected"] = expected;
  EXPECT_EQ(change(update), not_implemented("`collMod` command is not implemented yet"));
  EXPECT_EQ(live_sessions(), 1u);
  sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].second, R"({ "collMod" : "v", "viewOn" : "other", "pipeline" : [ )"
                            R"({ "$project" : { "a" : { "$numberInt" : "1" } } } ], )" +
                                kLimits);

  // Drop ignores source, pipeline and collation; the server drops what it
  // has under the name.
  seed("v");
  auto drop = request("drop", "v", "", "not a pipeline", "{");
  drop["expected"] = expected;
  EXPECT_EQ(change(drop), bare("applied"));
  // The drop ran, so the session that survived the refused create and collMod ends now.
  EXPECT_EQ(live_sessions(), 0u);
  sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].second, R"({ "drop" : "v", )" + kLimits);
  EXPECT_EQ(collections(), (std::vector<std::string>{"c"}));

  // A stored definition that is not the one loaded: a conflict, nothing sent.
  const std::vector<std::pair<std::string, std::string_view>> stored = {
      {view_entry("v",
                  R"({"viewOn": "src", "pipeline": [{"$match": {"a": {"$numberLong": "1"}}}]})"),
       views::kChanged},
      {R"({"name": "v", "type": "collection", "options": {}})", views::kChanged},
      {R"({"name": "v", "type": "view"})", views::kChanged},
      {"", views::kMissing},
  };
  for (const auto& [entry, message] : stored) {
    proxy_->answer_command("listCollections", listing(entry));
    EXPECT_EQ(change(drop), outcome_answer("conflict", message)) << entry;
  }
  for (const auto& name : recorder_->names()) EXPECT_EQ(name, "listCollections");
}

TEST_F(ViewsTest, ServerRepliesAfterDispatch) {
  auto update = request("update", "v");
  update["expected"] = loaded("v", kOptions);
  const auto failure = [](int code) {
    return R"({"ok": 0.0, "errmsg": "refused", "code": )" + std::to_string(code) +
           R"(, "codeName": "X"})";
  };
  // The server's own words and code.
  const auto refused = [](int code) { return answered("rejected", code, "X", "refused"); };
  // ok is 1 here, yet the outcome is unknown: the command was carried out, but the wait for its
  // replication timed out, so nobody can say whether it will last.
  const std::string wce =
      R"({"ok": 1.0, "writeConcernError": {"code": 64, "codeName": "WriteConcernFailed",
      "errmsg": "waiting for replication timed out", "errInfo": {"wtimeout": true}}})";
  // Codes 26 and 48 come out as conflict, 11600 as unknown and the other failures as rejected. In
  // each of these the server's code, name and words are passed on unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {wce, answered("unknown", 64, "WriteConcernFailed", "waiting for replication timed out")},
      {R"({"ok": 1.0})", bare("applied")},
      {failure(13), refused(13)},
      {failure(59), refused(59)},
      {failure(166), refused(166)},
      {failure(238), refused(238)},
      {failure(40324), refused(40324)},
      {failure(26), answered("conflict", 26, "X", "refused")},
      {failure(48), answered("conflict", 48, "X", "refused")},
      {failure(11600), answered("unknown", 11600, "X", "refused")},
  };
  for (const auto& [reply, expected] : cases) {
    (void)lifecycle_->query_sessions()->invalidate(id_);
    open_session();
    proxy_->answer_command("listCollections", listing(view_entry("v", kOptions)));
    proxy_->answer_command("collMod", reply);
    EXPECT_EQ(change(update), expected) << reply;
    // Only a change that may have run ends the sessions: a refusal, or a
    // conflict the server named by its code, proves that nothing did.
    const bool may_have_run = expected.find(R"("status":"applied")") != std::string::npos ||
                              expected.find(R"("status":"unknown")") != std::string::npos;
    EXPECT_EQ(live_sessions(), may_have_run ? 0u : 1u) << reply;
    proxy_->clear_answers();
  }
}

// Create, update and drop each read the server's answer one way: a code that
// proves nothing ran is a refusal in the server's words; a connection cut
// once the command was sent is unknown, and nothing is sent again.
TEST_F(ViewsTest, EveryChangeReadsTheServersAnswerOneWay) {
  const auto expected = loaded("v", kOptions);
  struct Change {
    std::string action, command;
    bool listed;  // the lookup must find the view
  };
  // The action and the command differ for update, which is sent as collMod. Recorder and proxy go
  // by the command name.
  const std::vector<Change> changes = {
      {"create", "create", false}, {"update", "collMod", true}, {"drop", "drop", true}};
  // Create gets no scripted listing: a view found under its name would end it as a conflict before
  // the command was sent.
  const auto prepared = [&](const Change& c) {
    auto r = request(c.action, "v");
    if (c.listed) {
      r["expected"] = expected;
      proxy_->answer_command("listCollections", listing(view_entry("v", kOptions)));
    }
    return r;
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.action);
    for (const auto& refusal : test::kNothingRanRefusals) {
      const auto& [code, code_name] = refusal;
      auto r = prepared(c);
      proxy_->answer_command(c.command, test::refusal_reply(refusal, "refused"));
      EXPECT_EQ(change(r), answered("rejected", code, code_name, "refused")) << code;
      // Clears the scripted reply as well as the listing. The last round must leave none behind,
      // since the step after the loop needs the command to reach the server.
      proxy_->clear_answers();
    }
    // The proxy answered the commands itself, so nothing may have been created on the server.
    EXPECT_TRUE(collections().empty());

    auto r = prepared(c);
    // The refusals above have recorded the same command several times; without emptying the
    // recorder the count at the end would include them.
    recorder_->taken();
    proxy_->hold_reply(c.command);
    // The change blocks until it has an answer, so it runs on its own thread while this one cuts
    // the connection. The references stay valid on an early return too, because the future from
    // std::async waits for its task when destroyed.
    auto pending = std::async(std::launch::async, [&] { return change(r); });
    // Cutting only once the reply is held means the server has already answered the command. An
    // earlier cut could hit the lookup and give a different outcome.
    ASSERT_TRUE(proxy_->wait_for_held_replies(1));
    proxy_->cut();
    // No message here, unlike the time limit in the next test, which answers unknown with
    // kLostAfterDispatch.
    EXPECT_EQ(pending.get(), bare("unknown"));
    proxy_->release();
    proxy_->clear_answers();
    const auto sent = recorder_->names();
    // The driver's monitoring reports each attempt, so a count of one rules out a retry by the
    // driver as well as by the change itself.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), c.command), 1) << c.command;
  }
}

TEST_F(ViewsTest, TimeLimitsAndClaims) {
  // The reply to create is held past the limit: unknown within it, and the
  // sessions end.
  open_session();
  proxy_->hold_reply("create");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(change(request("create", "v")), outcome_answer("unknown", views::kLostAfterDispatch));
  // Twelve seconds is just above the 10 seconds that the command carries as maxTimeMS, so the
  // answer cannot have waited for the 60-second guard in call().
  EXPECT_LE(std::chrono::steady_clock::now() - started, 12s);
  EXPECT_EQ(live_sessions(), 0u);
  proxy_->release();

  // The lookup stalls: not sent, nothing sent even once it ends.
  open_session();
  recorder_->taken();
  test::JobEnd job_end;
  // The hook itself does nothing. Its capture keeps a token alive for as long as a copy of the
  // hook exists, which lets the test notice the end of a job that outlives its answer.
  lifecycle_->set_write_pause([token = job_end.token()] {});
  proxy_->stall_command("listCollections");
  EXPECT_EQ(change(request("create", "v")), outcome_answer("not_sent", views::kNotSent));
  EXPECT_EQ(live_sessions(), 1u);
  proxy_->release();
  // Once the stalled lookup ends and its job is over, nothing was sent.
  lifecycle_->set_write_pause({});
  ASSERT_TRUE(job_end.wait(30s));
  // Read only after the job is over; checked earlier, a create sent late could be missed.
  EXPECT_EQ(recorder_->names(), (std::vector<std::string>{"listCollections"}));

  // While one change is held on its way, the whole database is claimed.
  seed("c");
  proxy_->stall_command("create");
  auto first = std::async(std::launch::async, [&] { return change(request("create", "v")); });
  // Once the create is held, the first change certainly has its claim. Without this wait the
  // second change could come first and take the claim itself.
  ASSERT_TRUE(proxy_->wait_for_held(1));
  // "w" is a different name from "v" and is still blocked, as is the drop of collection "c" below,
  // because the claim covers the database and not one view.
  EXPECT_EQ(change(request("create", "w")), outcome_answer("blocked", job_claims::kConflict));
  EXPECT_EQ(call("drop_collection", {{"id", id_},
                                     {"database", database_},
                                     {"collection", "c"},
                                     {"confirmation", database_ + ".c"}}),
            R"({"ok":true,"value":{"status":"blocked","message":)" +
                json::serialize(json::string(job_claims::kConflict)) + "}}");
  proxy_->release();
  // The held create now reaches the server and gets its usual refusal, so the blocked requests did
  // not disturb it.
  EXPECT_EQ(first.get(), not_implemented(kNoViewOn));
  // The claim must be gone by the time the answer arrives, or an immediate next change would be
  // blocked.
  EXPECT_TRUE(state_.claims->job_ids().empty());
}

TEST_F(ViewsTest, RefusedBeforeAnythingIsSent) {
  // A claim on the database: a refusal by it would show the request was
  // checked too late.
  auto job = state_.claims->acquire("job", Claim{{}, {Resource::namespace_(id_, database_)}});
  ASSERT_TRUE(job);
  const auto with_pipeline = [&](const std::string& pipeline) {
    return request("create", "v", "src", pipeline);
  };
  std::string stages = "[";
  // Puts a comma before each stage but the first. The 1001 stages are harmless one by one, so only
  // their number can get the pipeline refused.
  for (int i = 0; i < 1001; ++i) stages += std::string(i ? "," : "") + "{$match: {}}";
  stages += "]";
  struct Case {
    json::object request;
    std::string message;
  };
  auto named = [&](const std::string& action, const std::string& name, const std::string& source) {
    return request(action, name, source);
  };
  // An empty message means that the wording is left open. The cases cover an action in the wrong
  // case, bad names, a view on itself, a missing expected definition, $out and $merge at the top
  // and inside $facet, $lookup and $unionWith, and pipelines with too many stages or over 1 MiB of
  // text.
  const std::vector<Case> cases = {
      {named("Create", "v", "src"), std::string(views::kUnknownAction)},
      {named("create", "system.v", "src"), std::string(views::kInvalidName)},
      {named("drop", "a b", "src"), std::string(views::kInvalidName)},
      {named("create", "v", "system.x"), std::string(views::kInvalidSource)},
      {named("create", "v", "s$"), std::string(views::kInvalidSource)},
      {named("create", "v", "v"), std::string(views::kOwnSource)},
      {named("update", "v", "src"), std::string(views::kExpectedRequired)},
      {named("drop", "v", "src"), std::string(views::kExpectedRequired)},
      {with_pipeline(R"([{$out: "x"}])"), ""},
      {with_pipeline(R"([{$merge: {into: "x"}}])"), ""},
      {with_pipeline(R"([{$facet: {a: [{$out: "x"}]}}])"), ""},
      {with_pipeline(R"([{$lookup: {from: "x", as: "y", pipeline: [{$merge: "z"}]}}])"), ""},
      {with_pipeline(R"([{$unionWith: {coll: "x", pipeline: [{$out: "z"}]}}])"), ""},
      {with_pipeline(stages), ""},
      {with_pipeline("[{$match: {a: '" + std::string(1'048'576, 'x') + "'}}]"), ""},
  };
  for (const auto& c : cases) {
    auto answer = json::parse(change(c.request));
    ASSERT_TRUE(answer.at("ok").as_bool()) << answer;
    EXPECT_EQ(std::string(answer.at("value").at("status").as_string()), "not_sent") << c.request;
    const std::string message(answer.at("value").at("message").as_string());
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.request;
    }
    // With the database already claimed, a request that got as far as claiming would be answered
    // with this message.
    EXPECT_NE(message, job_claims::kConflict) << c.request;
  }
  // Null is no expected definition; an unconvertible one is refused even
  // for create.
  auto update = request("update", "v");
  update["expected"] = nullptr;
  EXPECT_EQ(change(update), outcome_answer("not_sent", views::kExpectedRequired));
  auto create = request("create", "w");
  create["expected"] = json::parse(R"({"type":"int32","value":"x"})");
  // A value that cannot be converted is an error of the call, with ok false, and not an outcome
  // like not_sent.
  EXPECT_NE(change(create).find("\"ok\":false"), std::string::npos);
  EXPECT_TRUE(recorder_->taken().empty());

  // Write protection is told as such, before anything else is looked at.
  ASSERT_TRUE(lifecycle_->write_policy().set(id_, Protection{true, {}, {}}));
  // "Create" is an unknown action, as the first case above shows, yet the answer is the
  // protection: the policy is asked before the request is checked.
  EXPECT_EQ(change(request("Create", "v")), outcome_answer("blocked", write_policy::kProtected));
  ASSERT_TRUE(lifecycle_->write_policy().set(id_, Protection{}));

  // A missing member is the bridge's argument error; unknown ones are read
  // past.
  auto partial = request("create", "v");
  partial.erase("collation");
  EXPECT_NE(change(partial).find("missing field `collation`"), std::string::npos);
  // Overwriting the held claim with an error releases it. The request below must get past the
  // claims to reach its lookup and the conflict.
  job = fail("released");
  auto extra = request("create", "c");
  extra["later"] = 1;
  seed("c");
  EXPECT_EQ(change(extra), outcome_answer("conflict", views::kExists));
}

TEST_F(ViewsTest, APermitRevokedBeforeTheSend) {
  auto drop = request("drop", "v");
  drop["expected"] = loaded("v", kOptions);
  ASSERT_TRUE(lifecycle_->write_policy().set(id_, Protection{true, {}, {}}));
  ASSERT_TRUE(lifecycle_->write_policy().allow(Scope::make(id_), 5));
  // The permit lets the change start and is withdrawn by this hook while the change is under way.
  // The policy must therefore be asked again right before the drop, and the answer is
  // kPermissionChanged, not kProtected as for a change that never had a permit.
  lifecycle_->set_write_pause([this] { ASSERT_TRUE(lifecycle_->write_policy().revoke(id_)); });
  open_session();
  recorder_->taken();
  proxy_->answer_command("listCollections", listing(view_entry("v", kOptions)));
  EXPECT_EQ(change(drop), outcome_answer("blocked", write_policy::kPermissionChanged));
  // Nothing was sent that could have changed the view, so the session goes on.
  EXPECT_EQ(live_sessions(), 1u);
  EXPECT_EQ(recorder_->names(), (std::vector<std::string>{"listCollections"}));
}

// Equality of stored and expected definitions, from Extended JSON.
TEST(ViewsEquality, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Field order is ignored at each depth, array order counts. Numbers must agree in type, so an
  // int32 1 equals neither an int64 1 nor a double 1.0, but 0.0 equals -0.0. Strings are not
  // normalised: é as one code point differs from e plus an accent. A null field differs from a
  // missing one, and an array from a document with the keys "0" and "1".
  const Case cases[] = {
      {R"({"a": {"b": {"c": 1, "d": 2}, "e": 3}})", R"({"a": {"e": 3, "b": {"d": 2, "c": 1}}})",
       true},
      {R"({"p": [{"$match": {}}, {"$limit": 1}]})", R"({"p": [{"$limit": 1}, {"$match": {}}]})",
       false},
      {R"({"a": {"$numberInt": "1"}})", R"({"a": {"$numberLong": "1"}})", false},
      {R"({"a": {"$numberInt": "1"}})", R"({"a": {"$numberDouble": "1.0"}})", false},
      {R"({"a": {"$numberDouble": "0.0"}})", R"({"a": {"$numberDouble": "-0.0"}})", true},
      {R"({"a": "\u00e9"})", R"({"a": "e\u0301"})", false},
      {R"({"a": "x"})", R"({"a": "x", "b": null})", false},
      {R"({"a": [1, 2]})", R"({"a": [1, 2, 3]})", false},
      {R"({"a": [1, 2]})", R"({"a": {"0": 1, "1": 2}})", false},
      {R"({"a": {"$regularExpression": {"pattern": "x", "options": "i"}}})",
       R"({"a": {"$regularExpression": {"pattern": "x", "options": ""}}})", false},
      {R"({"a": {"$date": {"$numberLong": "5"}}, "b": {"$oid": "000000000000000000000001"}})",
       R"({"b": {"$oid": "000000000000000000000001"}, "a": {"$date": {"$numberLong": "5"}}})",
       true},
  };
  for (const auto& c : cases) {
    bson_t* a = bson_of(c.a);
    bson_t* b = bson_of(c.b);
    EXPECT_EQ(views::equal(*a, *b), c.equal) << c.a << " vs " << c.b;
    // Checked both ways round, because a comparison that walks only the first document would miss
    // the extra field in {"a": "x", "b": null}.
    EXPECT_EQ(views::equal(*b, *a), c.equal) << c.b << " vs " << c.a;
    bson_destroy(a);
    bson_destroy(b);
  }
}

TEST(ViewsRequest, Reader) {
  // Left without its closing brace, so each case can append further members, starting with a
  // comma, and close the object itself.
  const std::string full =
      R"({"id":"i","database":"d","name":"n","action":"drop","source":"","pipeline":"",)"
      R"("collation":"")";
  auto read = views::parse_request(full + R"(,"expected":null,"more":[1]})");
  ASSERT_TRUE(read) << read.error();
  // A null here reads the same as no member at all, and the unknown member "more" does not make
  // the request fail.
  EXPECT_FALSE(read->expected);
  read = views::parse_request(full + R"(,"expected":{"type":"int32","value":1}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->expected);
  // A nested value is read as deep as the bridge reads it (beyond the JSON
  // reader's default of 32 levels).
  std::string deep = R"({"type":"int32","value":1})";
  // Each round adds three JSON levels: the object, its fields array and the field in it. Twelve
  // rounds make 36, and with the innermost value and the request around it the text is 38 levels
  // deep, past the default of 32.
  for (int level = 0; level < 12; ++level)
    deep = R"({"type":"object","fields":[{"name":"a","value":)" + deep + "}]}";
  read = views::parse_request(full + R"(,"expected":)" + deep + "}");
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->expected);
  // These are refused: a member given twice, required members missing, an expected value of an
  // unknown type, and an id that is a number instead of a string.
  EXPECT_FALSE(views::parse_request(full + R"(,"name":"m"})"));
  EXPECT_FALSE(views::parse_request(R"({"id":"i","database":"d"})"));
  EXPECT_FALSE(views::parse_request(full + R"(,"expected":{"type":"nope"}})"));
  EXPECT_FALSE(views::parse_request(R"({"id":1,"database":"d","name":"n","action":"drop",)"
                                    R"("source":"","pipeline":"","collation":""})"));
}

}  // namespace
}  // namespace velnor
