/*
 * Answers the one automation command by checking its arguments against a fixed spec, starting a
 * coroutine that pushes the numbered messages, and replying without waiting for it.
 */
#include "bridge/automation_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "platform/app_handle.hpp"
#include "runtime.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

namespace {

const CommandSpec& push_spec() {
  static const CommandSpec spec{
      kAutomationPush,
      true,
      {Managed::App},
      {ArgSpec{"progress", ArgType::Channel}, ArgSpec{"count", ArgType::U32},
       ArgSpec{"intervalMs", ArgType::U32}}};
  return spec;
}

}  // namespace

bool dispatch_automation(const std::string& command, const boost::json::object& args,
                         platform::AppHandle& app, const std::function<void(Answer)>& done) {
  if (command != kAutomationPush) return false;
  auto call = read_arguments(push_spec(), args, nullptr, &app);
  if (!call) {
    // A bad argument still returns true: the command is answered here, and false would make the
    // caller dispatch it again and answer twice.
    done(error_text(call.error()));
    return true;
  }
  const std::uint64_t channel = (*call)->channel("progress");
  const std::uint32_t count = (*call)->u32("count");
  const auto interval = std::chrono::milliseconds((*call)->u32("intervalMs"));
  // The coroutine outlives this call, so it copies the plain values but holds `app` by address;
  // the handle must outlive the last push.
  asio::co_spawn(
      runtime::new_strand(),
      [app = &app, channel, count, interval]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (std::uint32_t sequence = 1; sequence <= count; ++sequence) {
          // The wait comes before each push: a count of 3 at 50 ms sends 1, 2 and 3 after about
          // 50, 100 and 150 ms.
          timer.expires_after(interval);
          co_await timer.async_wait(asio::use_awaitable);
          app->push(channel, "{\"sequence\":" + std::to_string(sequence) + "}");
        }
      },
      asio::detached);
  done(ok_null());
  return true;
}

}  // namespace velnor::bridge
