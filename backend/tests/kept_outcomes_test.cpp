// The outcomes the back end keeps for the next page: a change whose answer
// does not reach the page that asked is kept with its call until a page
// takes it and says it was told; an answer that reached its page, and the
// answer of anything but a change, is not. Then the same through the real
// dispatcher and the test server (FerretDB on loopback, a bulk update
// answered by the proxy as MongoDB 7.0 answers it).
#include "bridge/kept_outcomes.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "admin_fixture.hpp"
#include "push_recorder.hpp"

namespace velnor::bridge {
namespace {

namespace json = boost::json;

json::array listed(KeptOutcomes& kept) { return json::parse(kept.list()).as_array(); }

const json::object kBulkArgs{{"id", "c1"},
                             {"database", "shop"},
                             {"collection", "orders"},
                             {"filter", nullptr},
                             {"path", json::array{"status"}}};
const Answer kApplied = ok_json(R"({"status":"applied","matched":300,"modified":300})");

TEST(KeptOutcomes, KeepsOnlyChangesWhoseAnswerMissedTheirPage) {
  struct Case {
    std::string command;
    bool delivered;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"bulk_update", false, true},
      {"bulk_update", true, false},
      {"bulk_rename", false, true},
      {"save_document", false, true},
      {"delete_document", false, true},
      {"insert_document", false, true},
      {"create_collection", false, true},
      {"drop_database", false, true},
      {"rename_collection", false, true},
      {"change_view", false, true},
      {"create_index", false, true},
      {"rebuild_index", false, true},
      {"drop_index", true, false},
      {"count_bulk_update", false, false},
      {"start_query", false, false},
      {"change_access", false, false},
      {"start_document_transfer", false, false},
      {"no_such_command", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.delivered ? " delivered" : " page gone"));
    KeptOutcomes kept;
    kept.settle(c.command, kBulkArgs, kApplied, c.delivered);
    EXPECT_EQ(listed(kept).size(), c.kept ? 1u : 0u);
  }
}

TEST(KeptOutcomes, ListsEachWithItsCallUntilTold) {
  KeptOutcomes kept;
  kept.settle("bulk_update", kBulkArgs, kApplied, false);
  kept.settle("drop_index", json::object{{"id", "c1"}, {"name", "a_1"}},
              error_text("connection changed or disconnected"), false);
  const auto first = listed(kept);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(
      json::serialize(first[0]),
      R"({"id":"1","command":"bulk_update","args":)" + json::serialize(kBulkArgs) +
          R"(,"answer":{"ok":true,"value":{"status":"applied","matched":300,"modified":300}}})");
  EXPECT_EQ(json::serialize(first[1].at("answer")),
            R"({"ok":false,"error":"connection changed or disconnected"})");
  // Listing again does not take them: a page that died before telling them
  // leaves them for the next.
  EXPECT_EQ(listed(kept).size(), 2u);
  kept.forget({"1"});
  const auto second = listed(kept);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].at("command"), "drop_index");
  // Told once: an id already forgotten, and one never kept, change nothing.
  kept.forget({"1", "7"});
  EXPECT_EQ(listed(kept).size(), 1u);
  kept.forget({"2"});
  EXPECT_TRUE(listed(kept).empty());
}

TEST(KeptOutcomes, NotesEachNewOneOnTheChannelTheLastPageFollowsWith) {
  KeptOutcomes kept;
  PushRecorder app;
  kept.settle("bulk_update", kBulkArgs, kApplied, false);
  EXPECT_TRUE(app.pushes.empty());
  (void)kept.list(5, &app);
  kept.settle("bulk_update", kBulkArgs, kApplied, true);
  EXPECT_TRUE(app.pushes.empty());
  kept.settle("bulk_rename", kBulkArgs, kApplied, false);
  (void)kept.list(9, &app);
  kept.settle("save_document", kBulkArgs, kApplied, false);
  using Pushed = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(app.pushes, (Pushed{{5, "null"}, {9, "null"}}));
  EXPECT_EQ(listed(kept).size(), 3u);
}

// Through the real dispatcher: the page's two commands, and a change of the
// test server whose answer missed its page.
class KeptOutcomeCommands : public test::AdminFixture {
 protected:
  void SetUp() override {
    test::AdminFixture::SetUp();
    state_.kept_outcomes = std::make_shared<KeptOutcomes>();
  }
  // Dispatches a change as the window does, its answer settled as one that
  // no longer reaches its page.
  Answer change_while_page_gone(const std::string& command, const json::object& args) {
    const auto keep = keeper(state_, PageCall{command, args});
    Answer answer = call(command, args);
    if (keep) keep(answer, false);
    return answer;
  }
  json::array taken() {
    auto answer = call("kept_outcomes", {{"channel", "__CHANNEL__:3"}}, &app_);
    EXPECT_TRUE(answer.ok) << answer.json;
    return json::parse(answer.json).as_array();
  }
  PushRecorder app_;
};

TEST_F(KeptOutcomeCommands, KeepsAnIndexChangeAndABulkUpdateUntilTheNextPageIsTold) {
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
  // A read whose page is gone is not kept.
  (void)change_while_page_gone("list_indexes",
                               {{"id", id_}, {"database", database_}, {"collection", "orders"}});

  const auto kept = taken();
  ASSERT_EQ(kept.size(), 2u);
  // The page that follows now hears of the next one kept.
  (void)change_while_page_gone(
      "drop_index",
      {{"id", id_}, {"database", database_}, {"collection", "orders"}, {"name", "a_1"}});
  using Pushed = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(app_.pushes, (Pushed{{3, "null"}}));
  EXPECT_EQ(kept[0].at("command"), "create_index");
  EXPECT_EQ(json::serialize(kept[0].at("answer").at("value")), created.json);
  EXPECT_EQ(kept[1].at("command"), "bulk_update");
  EXPECT_EQ(kept[1].at("args").at("collection"), "orders");
  const auto& result = kept[1].at("answer").at("value").as_object();
  EXPECT_EQ(result.at("status"), "applied");
  EXPECT_EQ(result.at("matched").to_number<int>(), 300);
  EXPECT_EQ(result.at("modified").to_number<int>(), 300);

  Answer forgot =
      call("forget_kept_outcomes", {{"ids", json::array{kept[0].at("id"), kept[1].at("id")}}});
  EXPECT_TRUE(forgot.ok) << forgot.json;
  const auto left = taken();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("command"), "drop_index");
}

TEST_F(KeptOutcomeCommands, KeepsNothingWhoseAnswerReachedItsPage) {
  const json::object args{{"id", id_}, {"database", database_}, {"collection", "fresh"}};
  const auto keep = keeper(state_, PageCall{"create_collection", args});
  ASSERT_TRUE(keep);
  keep(call("create_collection", args), true);
  EXPECT_TRUE(taken().empty());
}

}  // namespace
}  // namespace velnor::bridge
