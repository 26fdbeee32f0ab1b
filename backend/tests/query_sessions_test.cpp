// The query-session store: the 32-session cap, the 60-second memory of ended
// ids, refusal when that memory is full, invalidation by connection, leases,
// the cancellation watch and the purge task. Time comes from an injected
// clock, so no test sleeps for the store's minutes.
#include "db/query_sessions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <thread>

#include "lib.hpp"
#include "runtime.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using query_sessions::Instant;

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<Instant::rep>> ticks =
      std::make_shared<std::atomic<Instant::rep>>(Instant{1000h}.time_since_epoch().count());
  query_sessions::Clock clock() const {
    return [t = ticks] { return Instant(Instant::duration(t->load())); };
  }
  void advance(std::chrono::steady_clock::duration by) { *ticks += by.count(); }
};

std::string id_of(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
  return buffer;
}

class QuerySessionsTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  std::shared_ptr<QuerySessions> store_ = std::make_shared<QuerySessions>(clock_.clock());
};

TEST(QuerySessionIds, OnlyCanonicalLowerCaseUuidText) {
  struct Case {
    const char* id;
    bool ok;
  };
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},   // version 1
      {"00000000-0000-0000-0000-000000000000", true},   // the nil UUID
      {"f47ac10b-58cc-4372-a567-0e02b2c3d479", true},   // version 4
      {"F47AC10B-58CC-4372-A567-0E02B2C3D479", false},  // upper case
      {"{f47ac10b-58cc-4372-a567-0e02b2c3d479}", false},
      {"urn:uuid:f47ac10b-58cc-4372-a567-0e02b2c3d479", false},
      {"f47ac10b58cc4372a5670e02b2c3d479", false},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d47", false},
      {"f47ac10b-58cc-4372-a567_0e02b2c3d479", false},
      {"g47ac10b-58cc-4372-a567-0e02b2c3d479", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Status valid = query_sessions::validate_id(c.id);
    EXPECT_EQ(valid.ok(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(valid.error(), "requestId must be a lowercase hyphenated UUID");
    }
  }
}

TEST_F(QuerySessionsTest, ThirtyTwoLiveSessionsAtMostUntilOneIdles) {
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(store_->claim(id_of(i), "c")) << i;
  clock_.advance(30s);
  ASSERT_TRUE(store_->claim(id_of(31), "c"));  // the 32nd
  auto refused = store_->claim(id_of(32), "c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many active queries");
  // The first 31 have now been idle for 60 s: the claim purges them first.
  clock_.advance(30s);
  EXPECT_TRUE(store_->claim(id_of(32), "c"));
  EXPECT_EQ(store_->live_count(), 2u);
}

TEST_F(QuerySessionsTest, ClaimChecksInOrder) {
  ASSERT_TRUE(store_->claim(id_of(1), "c"));
  auto again = store_->claim(id_of(1), "c");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "query ID already in use");

  // A remembered id reads "cancelled or expired" even when the store is full.
  ASSERT_TRUE(store_->cancel(id_of(1)));
  for (int i = 100; i < 132; ++i) ASSERT_TRUE(store_->claim(id_of(i), "c"));
  auto remembered = store_->claim(id_of(1), "c");
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error(), "query cancelled or expired");
}

TEST_F(QuerySessionsTest, EndedIdsAreRememberedForSixtySeconds) {
  const std::string id = id_of(7);
  auto watch = store_->claim(id, "c");
  ASSERT_TRUE(watch);
  ASSERT_TRUE(store_->cancel(id));
  EXPECT_TRUE(watch->cancelled());
  EXPECT_EQ(store_->live_count(), 0u);

  clock_.advance(59s + 999ms);
  auto early = store_->claim(id, "c");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "query cancelled or expired");

  clock_.advance(1ms);
  EXPECT_TRUE(store_->claim(id, "c"));
}

TEST_F(QuerySessionsTest, CancelBeforeClaimRefusesTheLaterClaim) {
  ASSERT_TRUE(store_->cancel(id_of(3)));  // never claimed: accepted and remembered
  auto late = store_->claim(id_of(3), "c");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "query cancelled or expired");

  Status upper = store_->cancel("F47AC10B-58CC-4372-A567-0E02B2C3D479");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), "requestId must be a lowercase hyphenated UUID");
  EXPECT_TRUE(store_->cancel("f47ac10b-58cc-4372-a567-0e02b2c3d479"));
}

TEST_F(QuerySessionsTest, FullMemoryRefusesClaimsForAMinute) {
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(store_->cancel(id_of(i)));
  EXPECT_EQ(store_->retired_count(), 1024u);

  // Retiring a remembered id again refreshes it and starts no refusal.
  ASSERT_TRUE(store_->cancel(id_of(5)));
  ASSERT_TRUE(store_->claim(id_of(5000), "c"));

  // A 1025th distinct id still ends its session, is not remembered, and
  // makes every claim fail for 60 s.
  auto watch = store_->claim(id_of(2000), "c");
  ASSERT_TRUE(watch);
  ASSERT_TRUE(store_->cancel(id_of(2000)));
  EXPECT_TRUE(watch->cancelled());
  EXPECT_EQ(store_->retired_count(), 1024u);
  auto refused = store_->claim(id_of(3000), "c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "query cancelled or expired");

  clock_.advance(60s);
  EXPECT_TRUE(store_->claim(id_of(3000), "c"));
}

TEST_F(QuerySessionsTest, InvalidateEndsOnlyThatConnectionsSessions) {
  auto a1 = store_->claim(id_of(1), "a");
  auto a2 = store_->claim(id_of(2), "a");
  auto b = store_->claim(id_of(3), "b");
  ASSERT_TRUE(a1 && a2 && b);
  store_->invalidate("a");
  EXPECT_TRUE(a1->cancelled());
  EXPECT_TRUE(a2->cancelled());
  EXPECT_FALSE(b->cancelled());
  EXPECT_EQ(store_->live_count(), 1u);
  auto reuse = store_->claim(id_of(1), "a");
  ASSERT_FALSE(reuse);
  EXPECT_EQ(reuse.error(), "query cancelled or expired");

  // Of a connection without sessions it still purges: the two ended ids are
  // forgotten, and b's idle session is ended and remembered.
  clock_.advance(60s);
  store_->invalidate("nobody");
  EXPECT_TRUE(b->cancelled());
  EXPECT_EQ(store_->retired_count(), 1u);
}

TEST_F(QuerySessionsTest, DamagedStoreRefusesClaimsButStillEndsSessions) {
  auto watch = store_->claim(id_of(1), "a");
  ASSERT_TRUE(watch);
  store_->mark_damaged_for_test();
  auto claim = store_->claim(id_of(2), "a");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), "could not query MongoDB documents");
  Status cancel = store_->cancel(id_of(1));
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error(), "could not query MongoDB documents");
  store_->invalidate("a");
  EXPECT_TRUE(watch->cancelled());
}

TEST_F(QuerySessionsTest, ArmedLeaseEndsOnlyItsOwnSession) {
  const std::string id = id_of(9);
  auto first = store_->claim(id, "c");
  ASSERT_TRUE(first);
  {
    query_sessions::Lease lease(id, store_, *first);
    // Dropped while armed: the batch failed.
  }
  EXPECT_TRUE(first->cancelled());
  EXPECT_EQ(store_->live_count(), 0u);

  // Forgotten after a minute, the id is claimed by a newer session; the old
  // session's lease must leave it alone.
  clock_.advance(60s);
  auto second = store_->claim(id, "c");
  ASSERT_TRUE(second);
  { query_sessions::Lease stale(id, store_, *first); }
  EXPECT_FALSE(second->cancelled());
  EXPECT_EQ(store_->live_count(), 1u);

  // A disarmed lease does nothing.
  {
    query_sessions::Lease done(id, store_, *second);
    done.disarm();
  }
  EXPECT_FALSE(second->cancelled());
}

TEST_F(QuerySessionsTest, DroppedProgressIsDestroyedOffTheCallingThread) {
  const std::string id = id_of(4);
  ASSERT_TRUE(store_->claim(id, "c"));
  auto destroyed_on = std::make_shared<std::promise<std::thread::id>>();
  auto future = destroyed_on->get_future();
  ASSERT_TRUE(store_->with_inner(
      [&](query_sessions::Inner& inner, Instant, std::vector<query_sessions::ProgressSlot>&) {
        inner.sessions.at(id).progress = std::shared_ptr<void>(new int(1), [destroyed_on](void* p) {
          destroyed_on->set_value(std::this_thread::get_id());
          delete static_cast<int*>(p);
        });
        return true;
      }));
  store_->invalidate("c");
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST_F(QuerySessionsTest, WatchWakesWaitersAndCanBeRaced) {
  using namespace asio::experimental::awaitable_operators;
  auto watch = store_->claim(id_of(1), "c");
  ASSERT_TRUE(watch);
  query_sessions::CancelWatch w = *watch;

  // A wait raced against a short timer loses promptly, and can wait again.
  auto raced = asio::co_spawn(
      runtime::new_strand(),
      [w]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto outcome = co_await (w.wait() || timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(outcome.index());
      },
      asio::use_future);
  ASSERT_EQ(raced.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(raced.get(), 1);

  auto woken = asio::co_spawn(
      runtime::new_strand(),
      [w]() -> asio::awaitable<bool> {
        co_await w.wait();
        co_return w.cancelled();
      },
      asio::use_future);
  EXPECT_EQ(woken.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(store_->cancel(id_of(1)));
  ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(woken.get());
}

TEST(QuerySessionsPurgeTask, PurgesPeriodicallyAndStopsWithTheStore) {
  auto store = std::make_shared<QuerySessions>();
  std::weak_ptr<QuerySessions> weak = store;
  spawn_purge_task(weak, 20ms);
  EXPECT_EQ(store->purge_count(), 0u);
  ASSERT_TRUE(test::eventually([&] { return store->purge_count() >= 2; }));
  // The task holds only a weak reference: releasing the store ends it.
  store.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(QuerySessionsTest, PurgeEndsIdleSessionsAndForgetsOldIds) {
  auto idle = store_->claim(id_of(1), "c");
  ASSERT_TRUE(idle);
  ASSERT_TRUE(store_->cancel(id_of(2)));
  clock_.advance(59s);
  store_->purge();
  EXPECT_EQ(store_->live_count(), 1u);
  EXPECT_EQ(store_->retired_count(), 1u);
  clock_.advance(1s);
  store_->purge();
  EXPECT_TRUE(idle->cancelled());
  EXPECT_EQ(store_->live_count(), 0u);
  // id 2 forgotten, id 1 remembered from its idle end.
  EXPECT_EQ(store_->retired_count(), 1u);
  EXPECT_TRUE(store_->claim(id_of(2), "c"));
  EXPECT_FALSE(store_->claim(id_of(1), "c"));
}

}  // namespace
}  // namespace velnor
