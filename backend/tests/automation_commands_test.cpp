// The automation-only push command: it reads its channel like every command's
// channel argument and sends its messages on that channel, in order.
#include "bridge/automation_commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "bridge/dispatcher.hpp"
#include "push_recorder.hpp"

namespace velnor::bridge {
namespace {

namespace json = boost::json;

std::optional<Answer> call(PushRecorder& app, const std::string& command, const std::string& args) {
  std::optional<Answer> answer;
  const bool handled = dispatch_automation(command, json::parse(args).as_object(), app,
                                           [&answer](Answer a) { answer = std::move(a); });
  EXPECT_EQ(handled, answer.has_value());
  return answer;
}

TEST(AutomationPush, SendsNumberedMessagesOnTheChannel) {
  PushRecorder app;
  // The largest id the page makes (2^53 - 1) crosses unchanged.
  auto answer = call(app, kAutomationPush,
                     R"({"progress":"__CHANNEL__:9007199254740991","count":3,"intervalMs":1})");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->json, "null");
  std::unique_lock lock(app.mutex);
  ASSERT_TRUE(
      app.changed.wait_for(lock, std::chrono::seconds(10), [&] { return app.pushes.size() == 3; }));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(app.pushes[i].first, 9007199254740991u);
    EXPECT_EQ(app.pushes[i].second, "{\"sequence\":" + std::to_string(i + 1) + "}");
  }
}

TEST(AutomationPush, RefusesBadChannelsAndLeavesOtherNamesAlone) {
  PushRecorder app;
  auto bad =
      call(app, kAutomationPush, R"({"progress":"__CHANNEL__:x1","count":1,"intervalMs":1})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->json,
            "\"invalid channel value `__CHANNEL__:x1`, expected a string in the `__CHANNEL__:ID` "
            "format\"");
  auto missing = call(app, kAutomationPush, R"({"progress":"__CHANNEL__:1","count":1})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->json,
            "\"invalid args `intervalMs` for command `automation_push`: command automation_push "
            "missing required key intervalMs\"");
  EXPECT_FALSE(call(app, "download_update", R"({"progress":"__CHANNEL__:1"})"));
  // Not a command of the table: a normal run answers it "not found".
  EXPECT_EQ(find_command(kAutomationPush), nullptr);
}

}  // namespace
}  // namespace velnor::bridge
