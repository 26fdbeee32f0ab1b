// The stop signal every job kind waits on: a stop sent from any thread wakes
// the waiter whatever executor it runs on, and a wait that lost a race ends
// without taking a later stop with it.
#include "db/job_model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velnor {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using job_model::StopSignal;

// Counts finished coroutines; a test waits on it for at most a bound that
// only a lost wake-up reaches.
struct Finished {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  void one() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool reaches(int n, std::chrono::seconds bound) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, [&] { return count >= n; });
  }
};

// A plain thread pool is not serial: the waiter's steps and the completion a
// sender hands over may run on two of its threads at once. Each stop is sent
// the moment its waiter is about to wait, so that sends keep landing while
// the wait registers; a wait that misses its stop never ends.
TEST(StopSignal, AStopSentFromAnotherThreadWakesAWaiterOnAThreadPool) {
  constexpr int kWaits = 100000;
  asio::thread_pool pool(4);
  Finished finished;
  std::vector<std::shared_ptr<StopSignal>> stops;
  stops.reserve(kWaits);
  for (int i = 0; i < kWaits; ++i) stops.push_back(std::make_shared<StopSignal>());
  std::vector<std::atomic<bool>> waiting(kWaits);
  std::thread sender([&] {
    for (int i = 0; i < kWaits; ++i) {
      while (!waiting[i].load()) std::this_thread::yield();
      stops[i]->send();
    }
  });
  for (int i = 0; i < kWaits; ++i) {
    auto wait = [](std::shared_ptr<StopSignal> stop,
                   std::atomic<bool>& about_to_wait) -> asio::awaitable<void> {
      about_to_wait.store(true);
      co_await stop->wait();
    };
    asio::co_spawn(pool.get_executor(), wait(stops[i], waiting[i]),
                   [&finished](std::exception_ptr) { finished.one(); });
  }
  sender.join();
  const bool all = finished.reaches(kWaits, std::chrono::seconds(30));
  EXPECT_TRUE(all) << kWaits - finished.count << " of " << kWaits << " waits were never woken";
  pool.stop();
  pool.join();
}

// Each job's loop races the stop against its child and a tick: the wait that
// loses is cancelled, and the next loop's wait must still see the stop.
TEST(StopSignal, AWaitThatLostARaceEndsAndTheNextWaitSeesTheStop) {
  struct Case {
    const char* name;
    bool sent_before_second_wait;
  };
  const Case cases[] = {{"stop sent while the second wait is pending", false},
                        {"stop sent before the second wait starts", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto stop = std::make_shared<StopSignal>();
    std::vector<std::string> events;
    auto job = [&]() -> asio::awaitable<void> {
      asio::steady_timer tick(io, std::chrono::steady_clock::now());
      auto first = co_await (stop->wait() || tick.async_wait(asio::use_awaitable));
      events.push_back(first.index() == 1 ? "tick" : "stop");
      if (c.sent_before_second_wait) stop->send();
      auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
      asio::steady_timer never(io, later);
      auto second = co_await (stop->wait() || never.async_wait(asio::use_awaitable));
      events.push_back(second.index() == 0 ? "stop" : "tick");
    };
    asio::co_spawn(io, job(), asio::detached);
    // Runs the job until its second wait is pending (nothing is left to run
    // but the hour-long timer) or over, then stops it from another thread.
    while (events.empty()) io.run_one();
    io.poll();
    EXPECT_EQ(events.size(), c.sent_before_second_wait ? 2u : 1u);
    std::thread sender([&] { stop->send(); });
    sender.join();
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{"tick", "stop"}));
  }
}

}  // namespace
}  // namespace velnor
