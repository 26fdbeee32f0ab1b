// The hop to the GTK main context: work posted there runs only on the thread
// that iterates the context, never inline on the poster's thread, and nothing
// runs once the main loop has ended.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime.hpp"

namespace velnor::runtime {
namespace {

// Iterates the default context on this thread until `done` holds or `limit`
// passes.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Drains whatever earlier tests left queued on the default context.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainContext, PostingAlwaysQueuesAndRunsOnThePumpingThreadInOrder) {
  drain();
  const auto pumping = std::this_thread::get_id();
  struct Seen {
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    bool nested_ran_inline = false;
  };
  auto seen = std::make_shared<Seen>();
  // From this thread while nobody owns the context: the case where GLib's own
  // invoke would have run the function here and now.
  ASSERT_FALSE(on_main_thread());
  post_to_main([seen] {
    seen->order.push_back(1);
    seen->threads.push_back(std::this_thread::get_id());
    // From the owning thread itself: queued behind the current function.
    post_to_main([seen] { seen->order.push_back(3); });
    seen->nested_ran_inline = !seen->order.empty() && seen->order.back() == 3;
  });
  EXPECT_TRUE(seen->order.empty());
  // From another thread.
  std::thread([seen] {
    post_to_main([seen] {
      seen->order.push_back(2);
      seen->threads.push_back(std::this_thread::get_id());
    });
  }).join();
  EXPECT_TRUE(seen->order.empty());
  ASSERT_TRUE(pump_until([&] { return seen->order.size() == 3; }));
  EXPECT_EQ(seen->order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(seen->nested_ran_inline);
  EXPECT_EQ(seen->threads, (std::vector<std::thread::id>{pumping, pumping}));
}

TEST(MainContext, DeliveriesAfterTheLoopEndedAreDropped) {
  drain();
  auto ran = std::make_shared<std::atomic<int>>(0);
  post_to_main([ran] { ++*ran; });
  end_main_deliveries();
  post_to_main([ran] { ++*ran; });
  drain();
  reopen_main_deliveries();
  EXPECT_EQ(ran->load(), 0);
  // The dropped functions were released: only this test's reference is left.
  EXPECT_EQ(ran.use_count(), 1);
  post_to_main([ran] { ++*ran; });
  ASSERT_TRUE(pump_until([&] { return ran->load() == 1; }));
}

// Records on which thread it was destroyed.
struct Probe {
  explicit Probe(std::shared_ptr<std::atomic<std::thread::id>> where) : where(std::move(where)) {}
  ~Probe() { where->store(std::this_thread::get_id()); }
  std::shared_ptr<std::atomic<std::thread::id>> where;
};

TEST(MainContext, MainThreadObjectsAreReleasedOnTheMainThreadWhoeverDropsThemLast) {
  drain();
  auto where = std::make_shared<std::atomic<std::thread::id>>();
  std::shared_ptr<Probe> probe(new Probe(where), MainThreadDelete<Probe>());
  // The last reference goes on a runtime thread, as a finished task's would.
  std::thread([held = std::move(probe)]() mutable { held.reset(); }).join();
  EXPECT_EQ(where->load(), std::thread::id());
  ASSERT_TRUE(pump_until([&] { return where->load() != std::thread::id(); }));
  EXPECT_EQ(where->load(), std::this_thread::get_id());
  // Dropped by the owning thread itself: at once.
  auto here = std::make_shared<std::atomic<std::thread::id>>();
  post_to_main([here] { std::shared_ptr<Probe>(new Probe(here), MainThreadDelete<Probe>()); });
  ASSERT_TRUE(pump_until([&] { return here->load() != std::thread::id(); }));
  EXPECT_EQ(here->load(), std::this_thread::get_id());
}

// Runs `fn` in a round of the loop on this thread, as the page's commands
// arrive, and returns once it ran.
void in_a_round(std::function<void()> fn) {
  auto call = std::make_shared<std::function<void()>>(std::move(fn));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* held = static_cast<
            std::pair<std::shared_ptr<std::function<void()>>, std::shared_ptr<std::atomic<bool>>>*>(
            data);
        (*held->first)();
        held->second->store(true);
        return G_SOURCE_REMOVE;
      },
      new std::pair(call, ran),
      [](gpointer data) {
        delete static_cast<
            std::pair<std::shared_ptr<std::function<void()>>, std::shared_ptr<std::atomic<bool>>>*>(
            data);
      });
  ASSERT_TRUE(pump_until([&] { return ran->load(); }));
}

// Jobs that each wait (up to 10 s) for the job numbered one higher to end, and
// note in which order they ended: they end in reverse order only when they run
// side by side.
struct Chain {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> ended;
  bool all_on_command_threads = true;

  std::function<void()> job(int n, int waits_for) {
    return [this, n, waits_for] {
      std::unique_lock lock(mutex);
      if (!on_runtime_worker()) all_on_command_threads = false;
      if (waits_for >= 0) {
        changed.wait_for(lock, std::chrono::seconds(10), [&] {
          return std::find(ended.begin(), ended.end(), waits_for) != ended.end();
        });
      }
      ended.push_back(n);
      changed.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return ended.size();
  }
};

TEST(MainContext, JobsSentFromTheMainThreadRunSideBySideOnTheCommandThreads) {
  drain();
  auto chain = std::make_shared<Chain>();
  // Sent in one round: the first waits for the second, sent after it.
  in_a_round([chain] {
    post_to_workers([chain] { chain->job(0, 1)(); });
    post_to_workers([chain] { chain->job(1, -1)(); });
  });
  ASSERT_TRUE(pump_until([&] { return chain->count() == 2; }));
  // Sent in two rounds: a job of a later round does not queue behind a busy
  // one of an earlier round.
  in_a_round([chain] { post_to_workers([chain] { chain->job(2, 3)(); }); });
  in_a_round([chain] { post_to_workers([chain] { chain->job(3, -1)(); }); });
  ASSERT_TRUE(pump_until([&] { return chain->count() == 4; }));
  std::lock_guard lock(chain->mutex);
  EXPECT_EQ(chain->ended, (std::vector<int>{1, 0, 3, 2}));
  EXPECT_TRUE(chain->all_on_command_threads);
}

TEST(MainContext, JobsSentFromAnotherThreadNeedNoLoop) {
  drain();
  auto ran = std::make_shared<std::promise<bool>>();
  auto result = ran->get_future();
  std::thread([ran] { post_to_workers([ran] { ran->set_value(on_runtime_worker()); }); }).join();
  // Nobody iterates the main context meanwhile.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// A gate a job waits at (up to 10 s) until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_changed;
  bool opened = false;
  void wait() {
    std::unique_lock lock(mutex);
    opened_changed.wait_for(lock, std::chrono::seconds(10), [&] { return opened; });
  }
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    opened_changed.notify_all();
  }
};

// What a pool job posts to the main context before it ends: a job posted as
// answering wakes the main thread only once it has ended, so that the thread
// that ran it is ready for the job the answer's receiver sends next; any
// other job's post (a long job's progress) wakes it at once.
TEST(MainContext, AnAnswerWakesTheMainThreadWhenItsJobEndsUnlessTheJobGoesOn) {
  struct Case {
    const char* name;
    std::function<void(std::function<void()>)> post;
    bool delivered_while_running;
  };
  const Case cases[] = {
      {"answering driver job", [](std::function<void()> job) { driver_pool().post_answering(job); },
       false},
      {"other driver job", [](std::function<void()> job) { driver_pool().post(job); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drain();
    auto gate = std::make_shared<Gate>();
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto posted = std::make_shared<std::atomic<bool>>(false);
    c.post([gate, delivered, ended, posted] {
      post_to_main([delivered] { delivered->store(true); });
      posted->store(true);
      gate->wait();
      ended->store(true);
    });
    // Once the job has posted, it waits at the gate while the main thread
    // looks for its delivery: up to 5 s where it is due at once, 300 ms where
    // it must not come.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!posted->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(posted->load());
    const bool early = pump_until([&] { return delivered->load(); },
                                  c.delivered_while_running ? std::chrono::milliseconds(5000)
                                                            : std::chrono::milliseconds(300));
    EXPECT_EQ(early, c.delivered_while_running);
    gate->open();
    ASSERT_TRUE(pump_until([&] { return delivered->load(); }));
    EXPECT_TRUE(ended->load() || early);
  }
}

}  // namespace
}  // namespace velnor::runtime
