// Collection copies: the request checks and texts as tables, the registry
// against a lifecycle with nothing connected, and whole copy jobs between two
// real FerretDB servers on loopback (the shared test server and a private
// one), each reached through a test proxy and the real driver, with the
// commands the driver sends seen by command monitoring. FerretDB's
// duplicate-key messages lack the index name and it implements neither
// renameCollection with dropTarget nor views or time-series collections:
// those answers come from the proxy in MongoDB 7.0's reply shapes, and each
// test says where.
#include "db/collection_copy.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <thread>

#include "await_support.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/connections.hpp"
#include "db/lifecycle.hpp"
#include "ferretdb_server.hpp"
#include "ids.hpp"
#include "tcp_proxy.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using collection_copy::CopyCounts;
using collection_copy::CopyRequest;
using collection_copy::CopyStatus;
using collection_copy::Mode;
using collection_copy::OnDuplicate;
using test::run;

const std::string kNewNote = "The target contains a partial copy.";
const std::string kReplaceNote =
    "The existing collection may be unchanged; inspect the target and any velnor_copy_ temporary "
    "collection before retrying.";
const std::string kAppendNote = "Documents appended before stopping remain in the target.";

CopyRequest request_of(Mode mode, std::optional<OnDuplicate> rule = std::nullopt) {
  return CopyRequest{"a", "shop", "orders", "b", "shop", "orders_copy", mode, rule};
}

driver::Document doc(std::string_view json) { return *driver::Document::from_json(json); }

// A parsed document where a function takes the driver's type.
struct Bson {
  driver::Document held;
  operator const bson_t&() const { return held.get(); }
};
Bson bs(std::string_view json) { return Bson{doc(json)}; }

// ------------------------------------------------------------------ texts

TEST(CollectionCopyTexts, ValidationTakesTheFirstFailingCheckInOrder) {
  const std::string source_name = "The source collection name is not valid.";
  const std::string system = "system.* collections cannot be copied.";
  const std::string target_name =
      "Choose a valid target collection name: no spaces, $ or control characters, not system.*, "
      "and not in the admin, local or config databases.";
  const std::string same = "Choose a different name to copy a collection within the same database.";
  const std::string rule = "Choose what to do with duplicate _id values when appending.";
  struct Case {
    const char* what;
    std::function<void(CopyRequest&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"valid new copy", [](CopyRequest&) {}, ""},
      {"source database with a dot", [](CopyRequest& r) { r.source_database = "a.b"; },
       source_name},
      {"empty source collection", [](CopyRequest& r) { r.source_collection = " "; }, source_name},
      {"bad source before a bad target",
       [](CopyRequest& r) {
         r.source_collection = "a$b";
         r.target_database = "admin";
       },
       source_name},
      {"system source, checked before the target",
       [](CopyRequest& r) {
         r.source_collection = "system.views";
         r.target_database = "admin";
       },
       system},
      {"admin target", [](CopyRequest& r) { r.target_database = "admin"; }, target_name},
      {"Config target", [](CopyRequest& r) { r.target_database = "Config"; }, target_name},
      {"space in target", [](CopyRequest& r) { r.target_collection = "a b"; }, target_name},
      {"system target", [](CopyRequest& r) { r.target_collection = "system.x"; }, target_name},
      {"same collection",
       [](CopyRequest& r) {
         r.target_id = "a";
         r.target_collection = "orders";
       },
       same},
      {"same names on two connections pass", [](CopyRequest& r) { r.target_collection = "orders"; },
       ""},
      {"same collection before a misplaced rule",
       [](CopyRequest& r) {
         r.target_id = "a";
         r.target_collection = "orders";
         r.on_duplicate = OnDuplicate::Skip;
       },
       same},
      {"append without a rule", [](CopyRequest& r) { r.mode = Mode::Append; }, rule},
      {"new with skip", [](CopyRequest& r) { r.on_duplicate = OnDuplicate::Skip; }, rule},
      {"replace with newId",
       [](CopyRequest& r) {
         r.mode = Mode::Replace;
         r.on_duplicate = OnDuplicate::NewId;
       },
       rule},
      {"append with overwrite",
       [](CopyRequest& r) {
         r.mode = Mode::Append;
         r.on_duplicate = OnDuplicate::Overwrite;
       },
       ""},
  };
  for (const auto& c : cases) {
    CopyRequest r = request_of(Mode::New);
    c.change(r);
    auto valid = collection_copy::validate(r);
    EXPECT_EQ(valid ? "" : valid.error(), c.expected) << c.what;
  }
}

TEST(CollectionCopyTexts, SummaryCountsEachPieceWithItsNoun) {
  struct Case {
    Mode mode;
    std::optional<OnDuplicate> rule;
    CopyCounts counts;
    std::size_t indexes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Mode::Append,
       OnDuplicate::Skip,
       {5, 4, 0, 1, 0},
       0,
       "Copied 4 documents into shop.orders_copy. Skipped 1 document whose _id already existed."},
      {Mode::New,
       std::nullopt,
       {1, 1, 0, 0, 0},
       2,
       "Copied 1 document into shop.orders_copy. Copied the collection options and 2 indexes."},
      {Mode::New,
       std::nullopt,
       {},
       0,
       "Copied 0 documents into shop.orders_copy. Copied the collection options and 0 indexes."},
      {Mode::Replace,
       std::nullopt,
       {3, 2, 0, 1, 0},
       1,
       "Copied 2 documents into shop.orders_copy. Copied the collection options and 1 index. 1 "
       "document was returned twice while the source changed and copied once."},
      {Mode::Replace,
       std::nullopt,
       {9, 7, 0, 2, 0},
       0,
       "Copied 7 documents into shop.orders_copy. Copied the collection options and 0 indexes. 2 "
       "documents were returned twice while the source changed and copied once."},
      {Mode::Append,
       OnDuplicate::Overwrite,
       {3, 3, 0, 0, 0},
       4,
       "Copied 3 documents into shop.orders_copy."},
      {Mode::Append,
       OnDuplicate::Overwrite,
       {3, 2, 1, 0, 0},
       0,
       "Copied 2 documents into shop.orders_copy. Overwrote 1 existing document."},
      {Mode::Append,
       OnDuplicate::NewId,
       {4, 2, 0, 0, 2},
       0,
       "Copied 2 documents into shop.orders_copy. Inserted 2 documents with a new ObjectId _id "
       "because theirs already existed."},
      {Mode::Append,
       OnDuplicate::Skip,
       {9, 1, 2, 3, 1},
       0,
       "Copied 1 document into shop.orders_copy. Skipped 3 documents whose _id already existed. "
       "Overwrote 2 existing documents. Inserted 1 document with a new ObjectId _id because "
       "theirs already existed."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collection_copy::summary(request_of(c.mode, c.rule), c.counts, c.indexes),
              c.expected);
  }
}

TEST(CollectionCopyTexts, ShortCutsAtThreeHundredCodePoints) {
  std::string exact;
  for (int i = 0; i < 300; ++i) exact += "é";  // two bytes each
  EXPECT_EQ(collection_copy::short_(exact), exact);
  EXPECT_EQ(collection_copy::short_(exact + "€"), exact + "…");
  std::string wide;
  for (int i = 0; i < 301; ++i) wide += "𝄞";  // four bytes each
  auto cut = collection_copy::short_(wide);
  EXPECT_EQ(cut, wide.substr(0, 1200) + "…");
  EXPECT_EQ(collection_copy::short_(std::string(301, 'x')), std::string(300, 'x') + "…");
  EXPECT_EQ(collection_copy::short_(""), "");
}

TEST(CollectionCopyTexts, RequestReaderIgnoresUnlistedMembersAndRefusesUnknownWords) {
  auto read = [](std::string_view text) {
    return collection_copy::read_request(json::parse(text));
  };
  const std::string base =
      R"("sourceId":"a","sourceDatabase":"d","sourceCollection":"c","targetId":"b",)"
      R"("targetDatabase":"d","targetCollection":"c2")";
  auto ok = read("{" + base + R"(,"mode":"append","onDuplicate":"newId","extra":[1]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->mode, Mode::Append);
  EXPECT_EQ(ok->on_duplicate, OnDuplicate::NewId);
  auto null_rule = read("{" + base + R"(,"mode":"new","onDuplicate":null})");
  ASSERT_TRUE(null_rule);
  EXPECT_FALSE(null_rule->on_duplicate);
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"{" + base + R"(,"mode":"copy"})",
       "unknown variant `copy`, expected one of `new`, `replace`, `append`"},
      {"{" + base + R"(,"mode":"append","onDuplicate":"merge"})",
       "unknown variant `merge`, expected one of `overwrite`, `skip`, `newId`"},
      {"{" + base + "}", "missing field `mode`"},
      {R"({"sourceId":"a","mode":"new"})", "missing field `sourceDatabase`"},
      {"{" + base + R"(,"mode":1})", "invalid type: integer `1`, expected a string"},
      {"[]", "invalid type: sequence, expected struct CopyRequest"},
  };
  for (const auto& c : refused) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(CollectionCopyTexts, ReplyReadersTakeOnlyWellFormedParts) {
  EXPECT_TRUE(collection_copy::first_batch(bs(R"({"ok":1})")).empty());
  EXPECT_TRUE(collection_copy::first_batch(bs(R"({"cursor":5})")).empty());
  EXPECT_TRUE(collection_copy::first_batch(bs(R"({"cursor":{"firstBatch":{"a":1}}})")).empty());
  auto batch = collection_copy::first_batch(
      bs(R"({"cursor":{"id":0,"firstBatch":[1,{"name":"a"},"x",{"name":"b"}]}})"));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].json(), R"({ "name" : "b" })");

  EXPECT_EQ(collection_copy::kind(bs(R"({"name":"a"})")), "collection");
  EXPECT_EQ(collection_copy::kind(bs(R"({"type":3})")), "collection");
  EXPECT_EQ(collection_copy::kind(bs(R"({"type":"view"})")), "view");

  const auto uuid_a =
      bs(R"({"info":{"uuid":{"$binary":{"base64":"AAAAAAAAAAAAAAAAAAAAAA==","subType":"04"}}}})");
  const auto uuid_b =
      bs(R"({"info":{"uuid":{"$binary":{"base64":"AQAAAAAAAAAAAAAAAAAAAA==","subType":"04"}}}})");
  const auto uuid_a_other_type =
      bs(R"({"info":{"uuid":{"$binary":{"base64":"AAAAAAAAAAAAAAAAAAAAAA==","subType":"03"}}}})");
  EXPECT_TRUE(collection_copy::same_collection(uuid_a, uuid_a));
  EXPECT_FALSE(collection_copy::same_collection(uuid_a, uuid_b));
  EXPECT_FALSE(collection_copy::same_collection(uuid_a, uuid_a_other_type));
  EXPECT_FALSE(collection_copy::same_collection(uuid_a, bs(R"({"info":{}})")));
  EXPECT_FALSE(collection_copy::same_collection(bs("{}"), bs("{}")));
  // The identity the page compares says the same as same_collection.
  for (const auto* a : {&uuid_a, &uuid_b, &uuid_a_other_type}) {
    for (const auto* b : {&uuid_a, &uuid_b, &uuid_a_other_type}) {
      EXPECT_EQ(collection_copy::identity(*a) == collection_copy::identity(*b),
                collection_copy::same_collection(*a, *b));
    }
  }
  EXPECT_EQ(collection_copy::identity(bs(R"({"info":{}})")), std::nullopt);
  EXPECT_EQ(collection_copy::identity(bs("{}")), std::nullopt);

  auto kept = collection_copy::copyable_indexes(
      {doc(R"({"v":2,"key":{"_id":1},"name":"_id_","ns":"d.c"})"),
       doc(R"({"v":2,"key":{"a":1},"name":"a_1","ns":"d.c","unique":true})"),
       doc(R"({"v":2,"key":{"_id":1},"name":"c","clustered":true})"),
       doc(R"({"key":{"b":-1},"name":"b_-1","clustered":false})")});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].json(), R"({ "v" : 2, "key" : { "a" : 1 }, "name" : "a_1", "unique" : true })");
  EXPECT_EQ(kept[1].json(), R"({ "key" : { "b" : -1 }, "name" : "b_-1", "clustered" : false })");

  EXPECT_TRUE(collection_copy::duplicate_id(
      11000, "E11000 duplicate key error collection: d.c index: _id_ dup key: { _id: 1 }"));
  EXPECT_FALSE(collection_copy::duplicate_id(11000, "E11000 duplicate key error index: a_1 "));
  EXPECT_FALSE(collection_copy::duplicate_id(11000, "index: _id_dup"));
  EXPECT_FALSE(collection_copy::duplicate_id(11001, "index: _id_ dup key"));
}

TEST(CollectionCopyTexts, NewIdKeepsThePositionOfTheOldOne) {
  auto moved = collection_copy::with_new_id(doc(R"({"a":1,"_id":5,"b":{"c":2}})").get());
  ASSERT_TRUE(moved);
  bson_iter_t iter;
  ASSERT_TRUE(bson_iter_init(&iter, &moved->get()));
  std::vector<std::string> keys;
  while (bson_iter_next(&iter)) {
    keys.emplace_back(bson_iter_key(&iter));
    if (keys.back() == "_id") {
      EXPECT_TRUE(BSON_ITER_HOLDS_OID(&iter));
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "_id", "b"}));
  auto appended = collection_copy::with_new_id(doc(R"({"a":1})").get());
  ASSERT_TRUE(appended);
  EXPECT_TRUE(bson_iter_init_find(&iter, &appended->get(), "_id"));
  EXPECT_STREQ(bson_iter_key(&iter), "_id");
  // Bytes that are no document.
  std::uint8_t junk[] = {16, 0, 0, 0, 0x02, 'a', 0, 100, 0, 0, 0, 'x', 0, 0, 0, 0};
  bson_t broken;
  ASSERT_TRUE(bson_init_static(&broken, junk, sizeof junk));
  auto refused = collection_copy::with_new_id(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "A document could not be read to give it a new _id.");
}

TEST(CollectionCopyTexts, DescribeByErrorKind) {
  collection_copy::Failure command{collection_copy::Failure::Kind::Command, std::string(310, 'm'),
                                   "NotImplemented"};
  EXPECT_EQ(collection_copy::describe(command), std::string(300, 'm') + "… (NotImplemented)");
  collection_copy::Failure write{collection_copy::Failure::Kind::SingleWrite, "bad doc", "X"};
  EXPECT_EQ(collection_copy::describe(write), "bad doc");
  EXPECT_EQ(collection_copy::describe({}), "the server or network reported an error");

  // Driver errors as the driver reports MongoDB 7.0's replies.
  driver::Error missing{driver::Error::Kind::Server, 26, "ns does not exist",
                        doc(R"({"ok":0.0,"errmsg":"ns does not exist: shop.orders","code":26,)"
                            R"("codeName":"NamespaceNotFound"})")};
  EXPECT_EQ(collection_copy::describe(collection_copy::Failure::from(missing)),
            "ns does not exist: shop.orders (NamespaceNotFound)");
  driver::Error concern{driver::Error::Kind::WriteConcern, 64, "waiting for replication timed out",
                        doc(R"({"ok":1.0,"writeConcernError":{"code":64,"errmsg":"x"}})")};
  EXPECT_EQ(collection_copy::describe(collection_copy::Failure::from(concern)),
            "the server or network reported an error");
  driver::Error network{driver::Error::Kind::Network, 9, "socket error or timeout", std::nullopt};
  EXPECT_EQ(collection_copy::describe(collection_copy::Failure::from(network)),
            "the server or network reported an error");
}

// ------------------------------------------------------------------ registry

class CopyRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lifecycle_ = ConnectionLifecycle::from_directory(dir_.path());
    claims_ = std::make_shared<JobClaims>();
    jobs_ = std::make_unique<CopyJobs>(claims_);
  }
  Result<json::value> start(const CopyRequest& request) {
    auto started = run(jobs_->start(lifecycle_, request));
    if (!started) return started.take_error();
    return json::parse(*started);
  }
  CopyStatus wait_finished(const std::string& job_id) {
    std::optional<CopyStatus> found;
    EXPECT_TRUE(test::eventually([&] {
      auto listed = jobs_->status();
      if (!listed) return false;
      for (auto& s : *listed) {
        if (s.job_id == job_id && !s.active()) found = s;
      }
      return found.has_value();
    }));
    return found.value_or(CopyStatus{});
  }

  test::TempDir dir_;
  std::shared_ptr<ConnectionLifecycle> lifecycle_;
  std::shared_ptr<JobClaims> claims_;
  std::unique_ptr<CopyJobs> jobs_;
};

TEST_F(CopyRegistryTest, FirstStatusThenAFailureOfTheDisconnectedSource) {
  auto first = start(request_of(Mode::Append, OnDuplicate::Skip));
  ASSERT_TRUE(first) << first.error();
  const std::string job_id(first->at("jobId").as_string());
  EXPECT_TRUE(ids::is_uuid_v4(job_id));
  EXPECT_EQ(json::serialize(*first),
            R"({"jobId":")" + job_id +
                R"(","sourceId":"a","targetId":"b","sourceNamespace":"shop.orders",)"
                R"("targetNamespace":"shop.orders_copy","mode":"append","onDuplicate":"skip",)"
                R"("status":"starting","message":"Checking the source and target…",)"
                R"("elapsedSeconds":0,"estimatedTotal":null,"counts":{"read":0,"inserted":0,)"
                R"("overwritten":0,"skipped":0,"rekeyed":0},"targetChanged":false})");
  auto done = wait_finished(job_id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.message, "Connect both connections before copying.");
  EXPECT_FALSE(done.target_changed);
  // The claim went before the status: the same target can be claimed again.
  EXPECT_TRUE(claims_->job_ids().empty());
  // Cancel and forget of a finished job; unknown ids.
  EXPECT_TRUE(jobs_->cancel(job_id));
  EXPECT_EQ(jobs_->cancel("nope").error(), "Copy job not found.");
  EXPECT_TRUE(jobs_->forget("nope"));
  EXPECT_TRUE(jobs_->forget(job_id));
  EXPECT_TRUE(jobs_->status()->empty());
}

TEST_F(CopyRegistryTest, AJobThatThrowsAnythingEndsFailedAndFreesItsClaim) {
  collection_copy::Limits limits;
  // Not derived from std::exception.
  limits.fault = [] { throw 7; };
  jobs_->set_limits(limits);
  auto first = start(request_of(Mode::Append, OnDuplicate::Skip));
  ASSERT_TRUE(first) << first.error();
  auto done = wait_finished(std::string(first->at("jobId").as_string()));
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.message, "The collection copy stopped unexpectedly.");
  EXPECT_TRUE(claims_->job_ids().empty());
}

TEST_F(CopyRegistryTest, RefusalsComeBeforeAnythingIsRegistered) {
  auto invalid = start(request_of(Mode::Append));
  EXPECT_EQ(invalid.error(), "Choose what to do with duplicate _id values when appending.");
  // The target database is protected; an allowance covers the collection
  // alone: a new copy may start, a replace (which asks for the whole
  // database) may not.
  ASSERT_TRUE(lifecycle_->write_policy().set("b", Protection{false, {"shop"}, {}}));
  ASSERT_TRUE(lifecycle_->write_policy().allow(Scope{"b", "shop", "orders_copy"}, 5));
  // Refused by protection: a copy that ended before it began, its outcome
  // "blocked" in the words the user reads (the internal marker stays
  // inside); nothing runs and nothing is claimed.
  auto replace = start(request_of(Mode::Replace));
  ASSERT_TRUE(replace) << replace.error();
  const std::string words =
      "Write protected. Open Write protection to allow writes temporarily for this target.";
  EXPECT_EQ(replace->at("status").as_string(), "failed");
  EXPECT_EQ(replace->at("message").as_string(), words);
  EXPECT_EQ(json::serialize(replace->at("outcome")),
            json::serialize(json::value{{"status", "blocked"}, {"message", words}}));
  EXPECT_TRUE(claims_->job_ids().empty());
  ASSERT_TRUE(jobs_->forget(std::string(replace->at("jobId").as_string())));
  EXPECT_TRUE(jobs_->status()->empty());
  auto fresh = start(request_of(Mode::New));
  ASSERT_TRUE(fresh) << fresh.error();
  wait_finished(std::string(fresh->at("jobId").as_string()));
  // A claim held elsewhere on the target refuses the start unchanged.
  Claim other;
  other.reads.push_back(Resource::namespace_("b", "shop", std::nullopt));
  auto held = claims_->acquire("elsewhere", std::move(other));
  ASSERT_TRUE(held);
  auto blocked = start(request_of(Mode::New));
  EXPECT_EQ(blocked.error(),
            "Another running job uses the same data or backup path. Wait for it to finish or stop "
            "it first.");
  jobs_->poison_for_test();
  CopyRequest elsewhere = request_of(Mode::Append, OnDuplicate::NewId);
  elsewhere.target_id = "c";
  auto damaged = start(elsewhere);
  EXPECT_EQ(damaged.error(), "Copy jobs are unavailable.");
  EXPECT_EQ(jobs_->status().error(), "Copy jobs are unavailable.");
  EXPECT_EQ(jobs_->cancel("x").error(), "Copy jobs are unavailable.");
  EXPECT_EQ(claims_->job_ids(), std::vector<std::string>{"elsewhere"});
}

TEST_F(CopyRegistryTest, TrimKeepsNineteenFinishedJobs) {
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    CopyRequest r = request_of(Mode::New);
    r.target_collection = "c" + std::to_string(i);
    auto first = start(r);
    ASSERT_TRUE(first) << first.error();
    ids.emplace_back(first->at("jobId").as_string());
    wait_finished(ids.back());
  }
  auto listed = *jobs_->status();
  ASSERT_EQ(listed.size(), 20u);
  EXPECT_EQ(listed.front().job_id, ids[1]);
  EXPECT_EQ(listed.back().job_id, ids[20]);
}

// ------------------------------------------------------------------ servers

// The commands of interest as the driver sends them, by name.
struct Recorder : std::enable_shared_from_this<Recorder> {
  std::mutex mutex;
  std::vector<std::pair<std::string, driver::Document>> commands;
  driver::CommandObserver observer() {
    return [self = shared_from_this()](std::string_view, std::string_view name,
                                       const driver::Document& command) {
      static const std::set<std::string_view> kept = {"insert",           "update",     "create",
                                                      "createIndexes",    "drop",       "count",
                                                      "renameCollection", "listIndexes"};
      if (kept.count(name) == 0) return;
      std::lock_guard lock(self->mutex);
      self->commands.emplace_back(std::string(name), command);
    };
  }
  void clear() {
    std::lock_guard lock(mutex);
    commands.clear();
  }
  std::vector<driver::Document> named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<driver::Document> out;
    for (auto& [n, c] : commands) {
      if (n == name) out.push_back(c);
    }
    return out;
  }
};

std::size_t array_length(const bson_t& command, const char* key) {
  bson_iter_t iter;
  bson_iter_t item;
  if (!bson_iter_init_find(&iter, &command, key) || !bson_iter_recurse(&iter, &item)) return 0;
  std::size_t n = 0;
  while (bson_iter_next(&item)) ++n;
  return n;
}

// The shared test server is the source side, a private FerretDB the target
// side; each is reached through its own proxy.
class CopyServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { second_ = new test::FerretDb({}); }
  static void TearDownTestSuite() {
    delete second_;
    second_ = nullptr;
  }

  void SetUp() override {
    auto uri = test::mongodb_uri();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    VELNOR_NEEDS(uri && bus != nullptr && *bus != '\0',
                 "needs the test server and a D-Bus session with a secret store");
    VELNOR_NEEDS(second_ != nullptr && second_->ready(), "needs a second FerretDB server");
    database_ = "copy_" + ids::new_uuid_v4().substr(0, 8);
    source_proxy_ = std::make_unique<testing::TcpProxy>(*test::port_of(*uri));
    target_proxy_ = std::make_unique<testing::TcpProxy>(second_->port());
    lifecycle_ = ConnectionLifecycle::from_directory(dir_.path());
    lifecycle_->set_connect_function([recorder = recorder_](const std::string& target) {
      return lifecycle::connect_client(target, recorder->observer());
    });
    state_.registry = lifecycle_;
    state_.claims = std::make_shared<JobClaims>();
    state_.copy_jobs = std::make_shared<CopyJobs>(state_.claims);
    source_id_ = save_and_connect("source", source_proxy_->uri());
    target_id_ = save_and_connect("target", target_proxy_->uri(target_query()));
    source_direct_ = *driver::Client::create(*uri, {});
    target_direct_ = *driver::Client::create(second_->uri(), {});
  }

  void TearDown() override {
    if (!lifecycle_) return;
    for (auto* proxy : {source_proxy_.get(), target_proxy_.get()}) {
      proxy->clear_answers();
      proxy->clear_rewrites();
      proxy->release();
    }
    for (const auto& id : saved_) {
      (void)run(lifecycle_->disconnect(id));
      (void)run(lifecycle_->remove(id));
    }
    for (const auto& client : {source_direct_, target_direct_}) {
      if (!client) continue;
      auto popped = client->pop();
      mongoc_database_t* db = mongoc_client_get_database((*popped)->get(), database_.c_str());
      mongoc_database_drop(db, nullptr);
      mongoc_database_destroy(db);
    }
  }

  virtual std::string target_query() const { return ""; }

  std::string save_and_connect(const std::string& name, const std::string& uri) {
    auto info = connections::validate_connection_uri(uri);
    EXPECT_TRUE(info);
    auto saved =
        run(lifecycle_->insert_protected_with_color({name, uri}, *info, std::nullopt, false));
    EXPECT_TRUE(saved) << saved.error();
    auto connected = run(lifecycle_->connect(saved->id));
    EXPECT_TRUE(connected) << connected.error();
    saved_.push_back(saved->id);
    return saved->id;
  }

  static void insert(const std::shared_ptr<driver::Client>& client, const std::string& database,
                     const std::string& collection, const std::vector<driver::Document>& docs) {
    auto popped = client->pop();
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database.c_str(), collection.c_str());
    for (std::size_t i = 0; i < docs.size(); i += 1000) {
      std::vector<const void*> list;
      for (std::size_t j = i; j < std::min(docs.size(), i + 1000); ++j)
        list.push_back(&docs[j].get());
      bson_error_t error;
      EXPECT_TRUE(mongoc_collection_insert_many(coll, reinterpret_cast<const bson_t**>(list.data()),
                                                list.size(), nullptr, nullptr, &error))
          << error.message;
    }
    mongoc_collection_destroy(coll);
  }

  static void command(const std::shared_ptr<driver::Client>& client, const std::string& database,
                      std::string_view json) {
    auto popped = client->pop();
    auto reply = (*popped)->command(database.c_str(), doc(json).get());
    EXPECT_TRUE(reply) << reply.error().message;
  }

  static std::vector<driver::Document> numbered(int from, int to, const std::string& tag) {
    std::vector<driver::Document> out;
    for (int i = from; i <= to; ++i) {
      out.push_back(doc(R"({"_id":)" + std::to_string(i) + R"(,"tag":")" + tag + R"("})"));
    }
    return out;
  }

  static std::vector<driver::Document> find_all(const std::shared_ptr<driver::Client>& client,
                                                const std::string& database,
                                                const std::string& collection) {
    auto popped = client->pop();
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database.c_str(), collection.c_str());
    bson_t filter = BSON_INITIALIZER;
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
    std::vector<driver::Document> out;
    const bson_t* found = nullptr;
    while (mongoc_cursor_next(cursor, &found)) out.emplace_back(*found);
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
    return out;
  }

  static std::vector<std::string> collection_names(const std::shared_ptr<driver::Client>& client,
                                                   const std::string& database) {
    auto popped = client->pop();
    mongoc_database_t* db = mongoc_client_get_database((*popped)->get(), database.c_str());
    char** names = mongoc_database_get_collection_names_with_opts(db, nullptr, nullptr);
    std::vector<std::string> out;
    for (char** n = names; n != nullptr && *n != nullptr; ++n) out.emplace_back(*n);
    bson_strfreev(names);
    mongoc_database_destroy(db);
    std::sort(out.begin(), out.end());
    return out;
  }

  CopyRequest request(Mode mode, std::optional<OnDuplicate> rule = std::nullopt,
                      const std::string& source = "src", const std::string& target = "dst") {
    return CopyRequest{source_id_, database_, source, target_id_, database_, target, mode, rule};
  }

  std::string start(const CopyRequest& r) {
    auto started = run(state_.copy_jobs->start(lifecycle_, r));
    EXPECT_TRUE(started) << started.error();
    if (!started) return "";
    return std::string(json::parse(*started).at("jobId").as_string());
  }

  std::optional<CopyStatus> current(const std::string& job_id) {
    auto listed = state_.copy_jobs->status();
    if (!listed) return std::nullopt;
    for (auto& s : *listed) {
      if (s.job_id == job_id) return s;
    }
    return std::nullopt;
  }

  CopyStatus finish(const std::string& job_id) {
    std::optional<CopyStatus> found;
    EXPECT_TRUE(test::eventually(
        [&] {
          found = current(job_id);
          return found && !found->active();
        },
        60s))
        << (found ? found->message : "no job");
    return found.value_or(CopyStatus{});
  }

  CopyStatus copy(const CopyRequest& r) { return finish(start(r)); }

  // Duplicate-key write errors as MongoDB 7.0 words them (FerretDB's lack the
  // index name).
  void mongodb_duplicate_messages(std::function<void()> before = {}) {
    target_proxy_->rewrite_replies({"insert"}, [this, before](const driver::Document& reply) {
      if (before) before();
      driver::Document out;
      bson_iter_t iter;
      bson_iter_init(&iter, &reply.get());
      while (bson_iter_next(&iter)) {
        if (std::string_view(bson_iter_key(&iter)) != "writeErrors") {
          bson_append_iter(out.mut(), nullptr, 0, &iter);
          continue;
        }
        bson_t list;
        bson_append_array_begin(out.mut(), "writeErrors", -1, &list);
        bson_iter_t item;
        bson_iter_recurse(&iter, &item);
        int n = 0;
        while (bson_iter_next(&item)) {
          bson_iter_t field;
          bson_iter_recurse(&item, &field);
          std::int32_t index = 0;
          std::int32_t code = 0;
          while (bson_iter_next(&field)) {
            if (std::string_view(bson_iter_key(&field)) == "index") index = bson_iter_int32(&field);
            if (std::string_view(bson_iter_key(&field)) == "code") code = bson_iter_int32(&field);
          }
          const std::string key = std::to_string(n++);
          bson_t one;
          bson_append_document_begin(&list, key.c_str(), -1, &one);
          BSON_APPEND_INT32(&one, "index", index);
          BSON_APPEND_INT32(&one, "code", code);
          const std::string message = "E11000 duplicate key error collection: " + database_ +
                                      ".dst index: _id_ dup key: { _id: ? }";
          BSON_APPEND_UTF8(&one, "errmsg", message.c_str());
          bson_append_document_end(&list, &one);
        }
        bson_append_array_end(out.mut(), &list);
      }
      return out;
    });
  }

  static inline test::FerretDb* second_ = nullptr;
  test::TempDir dir_;
  ManagedState state_;
  std::shared_ptr<ConnectionLifecycle> lifecycle_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::unique_ptr<testing::TcpProxy> source_proxy_;
  std::unique_ptr<testing::TcpProxy> target_proxy_;
  std::vector<std::string> saved_;
  std::string source_id_;
  std::string target_id_;
  std::string database_;
  std::shared_ptr<driver::Client> source_direct_;
  std::shared_ptr<driver::Client> target_direct_;
};

// The listIndexes reply without each specification's "v", which FerretDB
// lists but refuses in createIndexes (MongoDB accepts its own listing back).
driver::Document without_versions(const driver::Document& reply) {
  auto batch = collection_copy::first_batch(reply.get());
  driver::Document out;
  bson_t cursor;
  bson_t list;
  BSON_APPEND_DOCUMENT_BEGIN(out.mut(), "cursor", &cursor);
  BSON_APPEND_INT64(&cursor, "id", 0);
  BSON_APPEND_ARRAY_BEGIN(&cursor, "firstBatch", &list);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    bson_t kept = BSON_INITIALIZER;
    bson_copy_to_excluding_noinit(&batch[i].get(), &kept, "v", nullptr);
    BSON_APPEND_DOCUMENT(&list, std::to_string(i).c_str(), &kept);
    bson_destroy(&kept);
  }
  bson_append_array_end(&cursor, &list);
  bson_append_document_end(out.mut(), &cursor);
  BSON_APPEND_DOUBLE(out.mut(), "ok", 1.0);
  return out;
}

TEST_F(CopyServerTest, NewCopyCarriesIndexesAndBatchesByThousand) {
  insert(source_direct_, database_, "src", numbered(1, 1001, "s"));
  command(source_direct_, database_,
          R"({"createIndexes":"src","indexes":[{"key":{"tag":1},"name":"tag_1"},)"
          R"({"key":{"a":1,"b":-1},"name":"ab","unique":true}]})");
  // The specifications go back as listed (FerretDB lists them by name) and
  // FerretDB refuses their "v".
  auto refused = copy(request(Mode::New, std::nullopt, "src", "refused"));
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.message,
            "Creating indexes failed: Index option \"v\" is unknown (BadValue). All 1001 "
            "documents were copied, but the indexes were not.");
  auto sent_first = recorder_->named("createIndexes");
  ASSERT_EQ(sent_first.size(), 1u);
  EXPECT_NE(
      sent_first[0].json().find(
          R"("createIndexes" : "refused", "indexes" : [ { "v" : 2, "key" : { "a" : 1, "b" : -1 }, "name" : "ab", "unique" : true }, { "v" : 2, "key" : { "tag" : 1 }, "name" : "tag_1" } ])"),
      std::string::npos)
      << sent_first[0].json();
  recorder_->clear();

  source_proxy_->rewrite_replies({"listIndexes"}, without_versions);
  auto done = copy(request(Mode::New));
  EXPECT_EQ(done.status, "completed") << done.message;
  EXPECT_EQ(done.message, "Copied 1001 documents into " + database_ +
                              ".dst. Copied the collection options and 2 indexes.");
  EXPECT_EQ(done.counts, (CopyCounts{1001, 1001, 0, 0, 0}));
  EXPECT_EQ(done.estimated_total, 1001u);
  EXPECT_TRUE(done.target_changed);
  EXPECT_EQ(find_all(target_direct_, database_, "dst").size(), 1001u);

  auto inserts = recorder_->named("insert");
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(array_length(inserts[0].get(), "documents"), 1000u);
  EXPECT_EQ(array_length(inserts[1].get(), "documents"), 1u);
  for (const auto& sent : inserts) {
    bson_iter_t iter;
    ASSERT_TRUE(bson_iter_init_find(&iter, &sent.get(), "ordered"));
    EXPECT_FALSE(bson_iter_bool(&iter));
    EXPECT_NE(sent.json().find(R"("writeConcern" : { "w" : "majority", "wtimeout" : 100000 })"),
              std::string::npos)
        << sent.json();
  }
  auto created = recorder_->named("createIndexes");
  ASSERT_EQ(created.size(), 1u);
  const std::string sent = created[0].json();
  EXPECT_NE(
      sent.find(
          R"("createIndexes" : "dst", "indexes" : [ { "key" : { "a" : 1, "b" : -1 }, "name" : "ab", "unique" : true }, { "key" : { "tag" : 1 }, "name" : "tag_1" } ])"),
      std::string::npos)
      << sent;
  EXPECT_EQ(sent.find("_id_"), std::string::npos);
  EXPECT_EQ(sent.find("\"ns\""), std::string::npos);
  // The listing the copy read named the _id index: it was left out.
  EXPECT_EQ(recorder_->named("listIndexes").size(), 1u);
}

TEST_F(CopyServerTest, BatchesFlushOnceTheyReachSixteenMebibytes) {
  const std::string filler(100 * 1024, 'x');
  std::vector<driver::Document> big;
  for (int i = 0; i < 200; ++i) {
    big.push_back(doc(R"({"_id":)" + std::to_string(i) + R"(,"f":")" + filler + R"("})"));
  }
  const std::size_t size = big[0].get().len;
  const std::size_t first = (collection_copy::kBatchBytes + size - 1) / size;
  insert(source_direct_, database_, "src", big);
  auto done = copy(request(Mode::New));
  EXPECT_EQ(done.status, "completed") << done.message;
  auto inserts = recorder_->named("insert");
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(array_length(inserts[0].get(), "documents"), first);
  EXPECT_EQ(array_length(inserts[1].get(), "documents"), 200 - first);
}

struct AppendCase {
  OnDuplicate rule;
  CopyCounts counts;
};

TEST_F(CopyServerTest, AppendRulesWithMongoDbDuplicateMessages) {
  // FerretDB applies the inserts; the proxy only rewrites the write errors
  // of its replies into MongoDB 7.0's words, which name the _id index.
  insert(source_direct_, database_, "src", numbered(1, 10, "source"));
  const std::vector<AppendCase> cases = {
      {OnDuplicate::Skip, {10, 7, 0, 3, 0}},
      {OnDuplicate::NewId, {10, 7, 0, 0, 3}},
      {OnDuplicate::Overwrite, {10, 8, 2, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(collection_copy::word(c.rule)));
    command(target_direct_, database_, R"({"drop":"dst"})");
    insert(target_direct_, database_, "dst", numbered(2, 4, "target"));
    std::function<void()> meanwhile;
    if (c.rule == OnDuplicate::Overwrite) {
      // The target document of _id 3 goes between the insert and its
      // overwrite: the upsert inserts it.
      meanwhile = [this] {
        command(target_direct_, database_,
                R"({"delete":"dst","deletes":[{"q":{"_id":3},"limit":1}]})");
      };
    }
    mongodb_duplicate_messages(meanwhile);
    auto done = copy(request(Mode::Append, c.rule));
    target_proxy_->clear_rewrites();
    EXPECT_EQ(done.status, "completed") << done.message;
    EXPECT_EQ(done.counts, c.counts);
    auto stored = find_all(target_direct_, database_, "dst");
    std::size_t from_source = 0;
    std::size_t rekeyed = 0;
    for (const auto& d : stored) {
      const std::string text = d.json();
      if (text.find("\"source\"") != std::string::npos) ++from_source;
      if (text.starts_with(R"({ "_id" : { "$oid")")) ++rekeyed;
    }
    switch (c.rule) {
      case OnDuplicate::Skip:
        EXPECT_EQ(stored.size(), 10u);
        EXPECT_EQ(from_source, 7u);
        break;
      case OnDuplicate::NewId:
        EXPECT_EQ(stored.size(), 13u);
        EXPECT_EQ(from_source, 10u);
        EXPECT_EQ(rekeyed, 3u);
        break;
      case OnDuplicate::Overwrite:
        EXPECT_EQ(stored.size(), 10u);
        EXPECT_EQ(from_source, 10u);
        EXPECT_EQ(done.message,
                  "Copied 8 documents into " + database_ + ".dst. Overwrote 2 existing documents.");
        break;
    }
  }
  EXPECT_EQ(recorder_->named("update").size(), 3u);
}

TEST_F(CopyServerTest, FerretDbDuplicateStopsTheAppend) {
  insert(source_direct_, database_, "src", numbered(1, 5, "source"));
  insert(target_direct_, database_, "dst", numbered(5, 5, "target"));
  auto done = copy(request(Mode::Append, OnDuplicate::Skip));
  EXPECT_EQ(done.status, "failed");
  EXPECT_TRUE(done.message.starts_with("A document could not be written: ")) << done.message;
  EXPECT_TRUE(
      done.message.ends_with(". Documents written before the failure remain in the target."))
      << done.message;
  EXPECT_EQ(done.counts, (CopyCounts{}));  // the failed batch is not published
  EXPECT_TRUE(done.target_changed);
}

TEST_F(CopyServerTest, ReplaceRefusedRenameDropsTheTemporaryCollection) {
  insert(source_direct_, database_, "src", numbered(1, 3, "source"));
  insert(target_direct_, database_, "dst", numbered(1, 2, "target"));
  auto done = copy(request(Mode::Replace));
  EXPECT_EQ(done.status, "failed");
  EXPECT_TRUE(done.message.starts_with("Replacing the target collection failed: ")) << done.message;
  EXPECT_TRUE(done.message.ends_with("(NotImplemented). " + kReplaceNote)) << done.message;
  auto renames = recorder_->named("renameCollection");
  ASSERT_EQ(renames.size(), 1u);
  const std::string sent = renames[0].json();
  const auto from = sent.find(database_ + ".velnor_copy_");
  ASSERT_NE(from, std::string::npos) << sent;
  const std::string temp = sent.substr(from + database_.size() + 1, 12 + 32);
  EXPECT_EQ(temp.find_first_not_of("0123456789abcdef", 12), std::string::npos) << temp;
  EXPECT_TRUE(sent.starts_with(R"({ "renameCollection" : ")" + database_ + "." + temp +
                               R"(", "to" : ")" + database_ +
                               R"(.dst", "dropTarget" : true, "$db" : "admin")"))
      << sent;
  // Nothing lost: the old target stays, the temporary one is gone.
  EXPECT_TRUE(test::eventually([&] {
    return collection_names(target_direct_, database_) == std::vector<std::string>{"dst"};
  }));
  EXPECT_EQ(find_all(target_direct_, database_, "dst").size(), 2u);
}

TEST_F(CopyServerTest, ReplaceCompletesWhenTheServerRenames) {
  // MongoDB 7.0's answer to the rename (FerretDB does not implement it).
  target_proxy_->answer_command("renameCollection", R"({"ok":1.0})");
  insert(source_direct_, database_, "src", numbered(1, 3, "source"));
  insert(target_direct_, database_, "dst", numbered(1, 2, "target"));
  auto done = copy(request(Mode::Replace));
  EXPECT_EQ(done.status, "completed") << done.message;
  EXPECT_EQ(done.message, "Copied 3 documents into " + database_ +
                              ".dst. Copied the collection options and 0 indexes.");
  EXPECT_EQ(target_proxy_->answered(), std::vector<std::string>{"renameCollection"});
  auto created = recorder_->named("create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].json().starts_with(R"({ "create" : "velnor_copy_)")) << created[0].json();
}

TEST_F(CopyServerTest, StopMidCopyLosesNothing) {
  insert(source_direct_, database_, "src", numbered(1, 2500, "source"));
  struct Case {
    Mode mode;
    std::optional<OnDuplicate> rule;
    std::string note;
    std::size_t left;  // documents in the target collection afterwards
  };
  const std::vector<Case> cases = {
      {Mode::New, std::nullopt, kNewNote, 1000},
      {Mode::Append, OnDuplicate::Skip, kAppendNote, 1000},
      {Mode::Replace, std::nullopt, kReplaceNote, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(collection_copy::word(c.mode)));
    command(target_direct_, database_, R"({"dropDatabase":1})");
    if (c.mode != Mode::New) command(target_direct_, database_, R"({"create":"dst"})");
    target_proxy_->hold_reply("insert");
    const std::string job_id = start(request(c.mode, c.rule));
    ASSERT_TRUE(target_proxy_->wait_for_held_replies(1));
    ASSERT_TRUE(state_.copy_jobs->cancel(job_id));
    target_proxy_->release();
    auto done = finish(job_id);
    EXPECT_EQ(done.status, "cancelled");
    EXPECT_EQ(done.message, "Copy stopped. " + c.note);
    EXPECT_EQ(done.counts.inserted, 1000u);
    EXPECT_TRUE(done.target_changed);
    EXPECT_EQ(find_all(target_direct_, database_, "dst").size(), c.left);
    if (c.mode == Mode::Replace) {
      EXPECT_TRUE(test::eventually([&] {
        return collection_names(target_direct_, database_) == std::vector<std::string>{"dst"};
      }));
    }
  }
}

TEST_F(CopyServerTest, DisconnectCancelsWithTheNote) {
  insert(source_direct_, database_, "src", numbered(1, 1500, "source"));
  target_proxy_->hold_reply("insert");
  const std::string job_id = start(request(Mode::New));
  ASSERT_TRUE(target_proxy_->wait_for_held_replies(1));
  ASSERT_TRUE(run(lifecycle_->disconnect(source_id_)));
  target_proxy_->release();
  auto done = finish(job_id);
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.message, "A connection changed or disconnected, so the copy stopped. " + kNewNote);
  EXPECT_EQ(done.counts.inserted, find_all(target_direct_, database_, "dst").size());
}

TEST_F(CopyServerTest, LiveChecksOfSourceAndTarget) {
  insert(source_direct_, database_, "src", numbered(1, 2, "source"));
  insert(target_direct_, database_, "taken", numbered(1, 1, "target"));
  struct Case {
    CopyRequest request;
    std::string message;
  };
  const std::string ns = database_ + ".";
  const std::vector<Case> cases = {
      {request(Mode::New, std::nullopt, "gone"), "The source collection no longer exists."},
      {request(Mode::New, std::nullopt, "src", "taken"),
       ns + "taken now exists. Paste again to choose whether to append or replace."},
      {request(Mode::Append, OnDuplicate::Skip, "src", "missing"),
       ns + "missing no longer exists. Paste again to copy it as a new collection."},
      {request(Mode::Replace, std::nullopt, "src", "missing"),
       ns + "missing no longer exists. Paste again to copy it as a new collection."},
  };
  for (const auto& c : cases) {
    auto done = copy(c.request);
    EXPECT_EQ(done.status, "failed");
    EXPECT_EQ(done.message, c.message);
    EXPECT_FALSE(done.target_changed);
  }
  // One collection reached through two saved connections to one server.
  const std::string again = save_and_connect("again", source_proxy_->uri("?appname=again"));
  CopyRequest self = request(Mode::Append, OnDuplicate::Skip);
  self.target_id = again;
  self.target_collection = "src";
  auto done = copy(self);
  EXPECT_EQ(done.message,
            "The target is the source collection itself, reached through another connection. "
            "Choose a different name.");
  EXPECT_EQ(find_all(source_direct_, database_, "src").size(), 2u);
}

TEST_F(CopyServerTest, SourcesThatCannotBeCopied) {
  // Entries as MongoDB 7.0 lists them; FerretDB has no views, time-series or
  // encrypted collections.
  struct Case {
    std::string entry;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"name":"src","type":"view","options":{"viewOn":"a","pipeline":[]},"info":{"readOnly":true}})",
       "Views cannot be copied. Copy the collections the view reads from instead."},
      {R"({"name":"src","type":"timeseries","options":{"timeseries":{"timeField":"t"}}})",
       "Time-series collections cannot be copied here. Use Export and Import instead."},
      {R"({"name":"src","type":"collection","options":{"encryptedFields":{"fields":[]}}})",
       "Collections using Queryable Encryption cannot be copied."},
      {R"({"name":"src","type":"odd"})", "This kind of collection cannot be copied."},
  };
  for (const auto& c : cases) {
    source_proxy_->answer_command("listCollections",
                                  R"({"cursor":{"id":0,"ns":")" + database_ +
                                      R"(.$cmd.listCollections","firstBatch":[)" + c.entry +
                                      R"(]},"ok":1.0})");
    auto done = copy(request(Mode::New));
    EXPECT_EQ(done.message, c.message);
    EXPECT_FALSE(done.target_changed);
  }
  // A malformed listing reads as no collection.
  source_proxy_->answer_command("listCollections", R"({"cursor":{"firstBatch":7},"ok":1.0})");
  EXPECT_EQ(copy(request(Mode::New)).message, "The source collection no longer exists.");
}

TEST_F(CopyServerTest, AHungCountLeavesTheEstimateOutAndTheCopyGoesOn) {
  collection_copy::Limits limits;
  limits.count = 1s;
  state_.copy_jobs->set_limits(limits);
  insert(source_direct_, database_, "src", numbered(1, 20, "source"));
  source_proxy_->hold_reply("count");
  auto done = copy(request(Mode::New));
  EXPECT_EQ(done.status, "completed") << done.message;
  EXPECT_FALSE(done.estimated_total);
  EXPECT_EQ(done.counts.inserted, 20u);
  auto counts = recorder_->named("count");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_NE(counts[0].json().find(R"("maxTimeMS" : 1000)"), std::string::npos) << counts[0].json();
}

TEST_F(CopyServerTest, TwoCopiesIntoOneTargetAreRefusedByTheClaim) {
  insert(source_direct_, database_, "src", numbered(1, 1200, "source"));
  target_proxy_->hold_reply("insert");
  const std::string job_id = start(request(Mode::New));
  ASSERT_TRUE(target_proxy_->wait_for_held_replies(1));
  auto second = run(state_.copy_jobs->start(lifecycle_, request(Mode::New, std::nullopt, "other")));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "Another running job uses the same data or backup path. Wait for it to finish or stop "
            "it first.");
  // Two copies of one source into different targets both run.
  auto reader =
      run(state_.copy_jobs->start(lifecycle_, request(Mode::New, std::nullopt, "src", "dst2")));
  EXPECT_TRUE(reader) << reader.error();
  target_proxy_->release();
  EXPECT_EQ(finish(job_id).status, "completed");
}

// The target's saved string asks for unacknowledged writes.
class CopyUnacknowledgedTargetTest : public CopyServerTest {
 protected:
  std::string target_query() const override { return "?w=0"; }
};

TEST_F(CopyUnacknowledgedTargetTest, DuplicatesAreStillSeen) {
  insert(source_direct_, database_, "src", numbered(1, 10, "source"));
  insert(target_direct_, database_, "dst", numbered(2, 4, "target"));
  mongodb_duplicate_messages();
  auto done = copy(request(Mode::Append, OnDuplicate::Skip));
  EXPECT_EQ(done.status, "completed") << done.message;
  EXPECT_EQ(done.counts, (CopyCounts{10, 7, 0, 3, 0}));
}

TEST_F(CopyServerTest, CommandsThroughTheDispatcher) {
  bridge::Dispatcher dispatcher(&state_, nullptr, bridge::all_bodies());
  dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
  auto call = [&](const std::string& name, const json::object& args) {
    auto answer = std::make_shared<std::promise<bridge::Answer>>();
    auto future = answer->get_future();
    dispatcher.dispatch(name, args,
                        [answer](bridge::Answer a) { answer->set_value(std::move(a)); });
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  };
  json::object bad{{"request", json::object{{"sourceId", "a"},
                                            {"sourceDatabase", "d"},
                                            {"sourceCollection", "c"},
                                            {"targetId", "b"},
                                            {"targetDatabase", "d"},
                                            {"targetCollection", "c"},
                                            {"mode", "merge"}}}};
  auto refused = call("start_collection_copy", bad);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json,
            R"("invalid args `request` for command `start_collection_copy`: unknown variant )"
            R"(`merge`, expected one of `new`, `replace`, `append`")");
  insert(source_direct_, database_, "src", numbered(1, 3, "source"));
  json::object good{{"request", json::object{{"sourceId", source_id_},
                                             {"sourceDatabase", database_},
                                             {"sourceCollection", "src"},
                                             {"targetId", target_id_},
                                             {"targetDatabase", database_},
                                             {"targetCollection", "dst"},
                                             {"mode", "new"},
                                             {"onDuplicate", nullptr}}}};
  auto started = call("start_collection_copy", good);
  ASSERT_TRUE(started.ok) << started.json;
  const std::string job_id(json::parse(started.json).at("jobId").as_string());
  EXPECT_EQ(finish(job_id).status, "completed");
  auto listed = call("collection_copy_status", {});
  ASSERT_TRUE(listed.ok);
  EXPECT_NE(listed.json.find(R"("status":"completed")"), std::string::npos) << listed.json;
  EXPECT_EQ(call("cancel_collection_copy", {{"jobId", "x"}}).json, R"("Copy job not found.")");
  EXPECT_TRUE(call("forget_collection_copy", {{"jobId", job_id}}).ok);
  EXPECT_EQ(call("collection_copy_status", {}).json, "[]");
}

}  // namespace
}  // namespace velnor
