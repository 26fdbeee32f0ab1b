// The outcomes the back end keeps: the answer of every change is kept with
// its call until a page confirms, by its id, that it has handled it,
// whatever became of the send; the keeping is bounded and counts what it
// drops; no secret-bearing command is kept. Then the window's wiring (the
// answer sent to a page that dies before it handles it) and the same through
// the real dispatcher and the test server (FerretDB on loopback, a bulk
// update answered by the proxy as MongoDB 7.0 answers it).
#include "bridge/kept_outcomes.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "admin_fixture.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "push_recorder.hpp"

namespace velnor::bridge {
namespace {

namespace json = boost::json;

json::object listing(KeptOutcomes& kept) { return json::parse(kept.list()).as_object(); }
json::array listed(KeptOutcomes& kept) { return listing(kept).at("outcomes").as_array(); }
std::string text(const json::value& value) { return std::string(value.as_string()); }

const json::object kBulkArgs{{"id", "c1"},
                             {"database", "shop"},
                             {"collection", "orders"},
                             {"filter", nullptr},
                             {"path", json::array{"status"}}};
const Answer kApplied = ok_json(R"({"status":"applied","matched":300,"modified":300})");

TEST(KeptOutcomes, KeepsTheChangesAndNothingThatCarriesASecret) {
  // The kept commands, each checked for what its arguments carry: names,
  // documents, filters, index and view definitions, never a password. An
  // access change carries one and is never kept.
  const std::set<std::string> expected = {
      "bulk_rename",     "bulk_update",       "change_view",     "create_collection",
      "create_database", "create_index",      "delete_document", "drop_collection",
      "drop_database",   "drop_index",        "insert_document", "modify_index",
      "rebuild_index",   "rename_collection", "save_document"};
  std::set<std::string> marked;
  for (const CommandSpec& spec : command_table())
    if (spec.kept) marked.insert(spec.name);
  EXPECT_EQ(marked, expected);
  EXPECT_FALSE(find_command("change_access")->kept);
}

TEST(KeptOutcomes, KeepsEachUntilConfirmedAndConfirmingOneForgetsOnlyIt) {
  KeptOutcomes kept;
  const std::string first = kept.keep("bulk_update", kBulkArgs, kApplied, "page-a");
  const std::string second = kept.keep("drop_index", json::object{{"id", "c1"}, {"name", "a_1"}},
                                       error_text("connection changed or disconnected"), "");
  const std::string third =
      kept.keep("save_document", kBulkArgs, ok_json(R"({"status":"applied"})"), "page-b");
  EXPECT_NE(first, second);
  const auto all = listing(kept);
  EXPECT_EQ(all.at("dropped").to_number<int>(), 0);
  const auto& outcomes = all.at("outcomes").as_array();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(
      json::serialize(outcomes[0]),
      R"({"id":")" + first + R"(","command":"bulk_update","page":"page-a","args":)" +
          json::serialize(kBulkArgs) +
          R"(,"answer":{"ok":true,"value":{"status":"applied","matched":300,"modified":300}}})");
  EXPECT_EQ(json::serialize(outcomes[1].at("answer")),
            R"({"ok":false,"error":"connection changed or disconnected"})");
  // Listing does not take them: a page that died before handling them
  // leaves them for the next.
  EXPECT_EQ(listed(kept).size(), 3u);
  EXPECT_EQ(kept.unconfirmed(), 3u);
  kept.confirm({second});
  auto left = listed(kept);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(text(left[0].at("id")), first);
  EXPECT_EQ(text(left[1].at("id")), third);
  // An id already confirmed, and one never kept, change nothing.
  kept.confirm({second, "77"});
  EXPECT_EQ(listed(kept).size(), 2u);
  kept.confirm({first, third});
  EXPECT_TRUE(listed(kept).empty());
  EXPECT_EQ(kept.unconfirmed(), 0u);
}

TEST(KeptOutcomes, DropsTheOldestPastTheBoundAndCountsThemUntilTold) {
  KeptOutcomes kept;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < KeptOutcomes::kMaxOutcomes + 3; ++i)
    ids.push_back(kept.keep("bulk_update", kBulkArgs, kApplied, "p"));
  auto all = listing(kept);
  const auto& outcomes = all.at("outcomes").as_array();
  ASSERT_EQ(outcomes.size(), KeptOutcomes::kMaxOutcomes);
  EXPECT_EQ(text(outcomes.front().at("id")), ids[3]);
  EXPECT_EQ(text(outcomes.back().at("id")), ids.back());
  EXPECT_EQ(all.at("dropped").to_number<int>(), 3);
  EXPECT_EQ(kept.unconfirmed(), KeptOutcomes::kMaxOutcomes + 3);
  // A page that told two of the three dropped leaves one to tell.
  kept.confirm({}, 2);
  EXPECT_EQ(listing(kept).at("dropped").to_number<int>(), 1);
  kept.confirm({}, 5);
  EXPECT_EQ(listing(kept).at("dropped").to_number<int>(), 0);

  // The bytes bound: two answers of 40 MiB cannot both stay; the newest
  // does, so that its page can still confirm it.
  KeptOutcomes large;
  const std::string big = "\"" + std::string(40u * 1024u * 1024u, 'x') + "\"";
  const std::string a = large.keep("insert_document", kBulkArgs, ok_json(big), "p");
  const std::string b = large.keep("insert_document", kBulkArgs, ok_json(big), "p");
  auto kept_large = listing(large);
  ASSERT_EQ(kept_large.at("outcomes").as_array().size(), 1u);
  EXPECT_EQ(text(kept_large.at("outcomes").as_array()[0].at("id")), b);
  EXPECT_EQ(kept_large.at("dropped").to_number<int>(), 1);
  EXPECT_NE(a, b);
}

TEST(KeptOutcomes, NotesEachNewOneOnTheChannelTheLastPageFollowsWith) {
  KeptOutcomes kept;
  PushRecorder app;
  (void)kept.keep("bulk_update", kBulkArgs, kApplied, "");
  EXPECT_TRUE(app.pushes.empty());
  (void)kept.list(5, &app);
  (void)kept.keep("bulk_rename", kBulkArgs, kApplied, "");
  (void)kept.list(9, &app);
  (void)kept.keep("save_document", kBulkArgs, kApplied, "");
  using Pushed = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(app.pushes, (Pushed{{5, "null"}, {9, "null"}}));
  EXPECT_EQ(listed(kept).size(), 3u);
}

// The window's wiring: what answers a page's call, and what the page can
// say afterwards. The send stands for the web view, which may drop the
// answer (the page gone before it arrived) or deliver it to a page that
// dies before it has handled it: the back end cannot tell the two apart
// from a page that has it, so both must leave the outcome kept.
class KeptWiring : public ::testing::Test {
 protected:
  void SetUp() override { state_.kept_outcomes = std::make_shared<KeptOutcomes>(); }
  // Answers `command` with `answer` through the wiring; answers the envelope sent.
  json::object answer(const std::string& command, const json::object& args, const Answer& answer,
                      const std::string& page) {
    std::string sent;
    answerer(state_, PageCall{command, args, page},
             [&sent](std::string text) { sent = std::move(text); })(answer);
    return json::parse(sent).as_object();
  }
  ManagedState state_;
};

TEST_F(KeptWiring, AnAnswerSentToAPageThatDiesBeforeHandlingItStaysKept) {
  // The page received the answer, with its kept id, and died before it
  // handled it: it never confirms.
  const auto sent = answer("save_document", kBulkArgs, ok_json(R"({"status":"applied"})"), "p1");
  EXPECT_EQ(sent.at("ok"), true);
  ASSERT_TRUE(sent.contains("kept"));
  // The page loaded again finds it, with the page that asked.
  auto kept = listed(*state_.kept_outcomes);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].at("id"), sent.at("kept"));
  EXPECT_EQ(kept[0].at("page"), "p1");
  EXPECT_EQ(kept[0].at("command"), "save_document");
  // It is still there until a page confirms it, and then only then gone.
  EXPECT_EQ(listed(*state_.kept_outcomes).size(), 1u);
  state_.kept_outcomes->confirm({std::string(sent.at("kept").as_string())});
  EXPECT_TRUE(listed(*state_.kept_outcomes).empty());
}

TEST_F(KeptWiring, AnErrorOfAChangeIsKeptAndAReadIsNot) {
  const auto failed =
      answer("drop_collection", kBulkArgs, error_text("connection changed or disconnected"), "p1");
  EXPECT_EQ(failed.at("ok"), false);
  EXPECT_TRUE(failed.contains("kept"));
  const auto read = answer("list_indexes", kBulkArgs, ok_json("[]"), "p1");
  EXPECT_EQ(json::serialize(read), R"({"ok":true,"value":[]})");
  const auto access = answer("change_access", kBulkArgs, ok_json(R"({"status":"applied"})"), "p1");
  EXPECT_FALSE(access.contains("kept"));
  // A caller that names no page load is none of the program's pages.
  const auto unnamed = answer("save_document", kBulkArgs, ok_json(R"({"status":"applied"})"), "");
  EXPECT_EQ(json::serialize(unnamed), R"({"ok":true,"value":{"status":"applied"}})");
  EXPECT_EQ(listed(*state_.kept_outcomes).size(), 1u);
}

TEST_F(KeptWiring, ListsAChangeInFlightUntilItIsAnsweredOrDroppedUnanswered) {
  PushRecorder app;
  (void)state_.kept_outcomes->list(4, &app);
  const auto flying = [this] { return listing(*state_.kept_outcomes).at("inFlight").as_array(); };
  const json::object rename{
      {"id", "c1"}, {"database", "shop"}, {"collection", "orders"}, {"newName", "sales"}};
  auto done = answerer(state_, PageCall{"rename_collection", rename, "p1"}, [](std::string) {});
  ASSERT_EQ(flying().size(), 1u);
  EXPECT_EQ(
      json::serialize(flying()[0]),
      R"({"command":"rename_collection","page":"p1","target":{"id":"c1","database":"shop","collection":"orders"}})");
  done(ok_json(R"({"status":"applied"})"));
  EXPECT_TRUE(flying().empty());
  EXPECT_EQ(listed(*state_.kept_outcomes).size(), 1u);
  {
    // A view change names its view; a call dropped without an answer ends.
    const json::object view{
        {"request",
         json::object{{"id", "c1"}, {"database", "shop"}, {"name", "recent"}, {"pipeline", "[]"}}}};
    auto dropped = answerer(state_, PageCall{"change_view", view, "p1"}, [](std::string) {});
    ASSERT_EQ(flying().size(), 1u);
    EXPECT_EQ(json::serialize(flying()[0].at("target")),
              R"({"id":"c1","database":"shop","collection":"recent"})");
  }
  EXPECT_TRUE(flying().empty());
  EXPECT_EQ(listed(*state_.kept_outcomes).size(), 1u);
  // Begun, kept, begun, ended: each noted to the page that follows.
  EXPECT_EQ(app.pushes.size(), 4u);
}

// Through the real dispatcher: the page's two commands, and changes of the
// test server answered through the wiring to a page that is gone.
class KeptOutcomeCommands : public test::AdminFixture {
 protected:
  void SetUp() override {
    test::AdminFixture::SetUp();
    state_.kept_outcomes = std::make_shared<KeptOutcomes>();
  }
  // Dispatches a change as the window does; the web view drops its answer.
  Answer change_while_page_gone(const std::string& command, const json::object& args) {
    Answer answer = call(command, args);
    answerer(state_, PageCall{command, args, "gone"}, [](std::string) {})(answer);
    return answer;
  }
  json::array taken() {
    auto answer = call("kept_outcomes", {{"channel", "__CHANNEL__:3"}}, &app_);
    EXPECT_TRUE(answer.ok) << answer.json;
    return json::parse(answer.json).as_object().at("outcomes").as_array();
  }
  PushRecorder app_;
};

TEST_F(KeptOutcomeCommands, KeepsAnIndexChangeAndABulkUpdateUntilAPageConfirmsThem) {
  insert("orders", {driver::Document::from_json(R"({"_id": 1, "a": 1})").value()});
  const json::object index{{"id", id_},
                           {"database", database_},
                           {"collection", "orders"},
                           {"definition", test::index_definition()}};
  Answer created = change_while_page_gone("create_index", index);
  ASSERT_TRUE(created.ok) << created.json;
  // As MongoDB answers an update of 300 matched documents.
  proxy_->answer_command("update", R"({"n": 300, "nModified": 300, "ok": 1})");
  Answer bulk = change_while_page_gone(
      "bulk_update", {{"id", id_},
                      {"database", database_},
                      {"collection", "orders"},
                      {"filter", nullptr},
                      {"path", json::array{"status"}},
                      {"value", json::object{{"type", "string"}, {"value", "shipped"}}}});
  ASSERT_TRUE(bulk.ok) << bulk.json;
  (void)change_while_page_gone("list_indexes",
                               {{"id", id_}, {"database", database_}, {"collection", "orders"}});

  const auto kept = taken();
  ASSERT_EQ(kept.size(), 2u);
  // The page that follows now hears of the next one, begun and kept.
  (void)change_while_page_gone(
      "drop_index",
      {{"id", id_}, {"database", database_}, {"collection", "orders"}, {"name", "a_1"}});
  using Pushed = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(app_.pushes, (Pushed{{3, "null"}, {3, "null"}}));
  EXPECT_EQ(kept[0].at("command"), "create_index");
  EXPECT_EQ(json::serialize(kept[0].at("answer").at("value")), created.json);
  EXPECT_EQ(kept[1].at("command"), "bulk_update");
  EXPECT_EQ(kept[1].at("args").at("collection"), "orders");
  const auto& result = kept[1].at("answer").at("value").as_object();
  EXPECT_EQ(result.at("status"), "applied");
  EXPECT_EQ(result.at("matched").to_number<int>(), 300);
  EXPECT_EQ(result.at("modified").to_number<int>(), 300);

  Answer confirmed =
      call("forget_kept_outcomes", {{"ids", json::array{kept[0].at("id"), kept[1].at("id")}}});
  EXPECT_TRUE(confirmed.ok) << confirmed.json;
  const auto left = taken();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("command"), "drop_index");
}

}  // namespace
}  // namespace velnor::bridge
