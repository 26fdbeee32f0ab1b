// The claim registry: which claims may run side by side, the order of its
// refusals, release, the damaged state, and eight threads that must never
// hold two conflicting claims at once.
#include "db/job_claims.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <thread>

namespace velnor {
namespace {

const std::string kConflict(job_claims::kConflict);
const std::string kDuplicate(job_claims::kDuplicateId);
const std::string kUnavailable(job_claims::kUnavailable);

Resource ns(const char* connection, const char* database,
            std::optional<const char*> collection = std::nullopt) {
  return Resource::namespace_(
      connection, database,
      collection ? std::optional<std::string_view>(*collection) : std::nullopt);
}

Claim writes(Resource r) { return Claim{{}, {std::move(r)}}; }
Claim reads(Resource r) { return Claim{{std::move(r)}, {}}; }

// "granted" or the refusal text of a second claim beside a first one.
std::string beside(Claim first, Claim second) {
  JobClaims claims;
  auto held = claims.acquire("first", std::move(first));
  EXPECT_TRUE(held);
  auto next = claims.acquire("second", std::move(second));
  return next ? "granted" : next.error();
}

TEST(JobClaims, WhichClaimsRunSideBySide) {
  struct Case {
    const char* name;
    Claim first, second;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"database vs its collection", writes(ns("c1", "a")), writes(ns("c1", "a", "x")), false},
      {"collection vs its database", writes(ns("c1", "a", "x")), writes(ns("c1", "a")), false},
      {"two collections", writes(ns("c1", "a", "x")), writes(ns("c1", "a", "y")), true},
      {"same collection", writes(ns("c1", "a", "x")), writes(ns("c1", "a", "x")), false},
      {"database case differs", writes(ns("c1", "a")), writes(ns("c1", "A")), true},
      {"collection case differs", writes(ns("c1", "a", "x")), writes(ns("c1", "a", "X")), true},
      {"another connection", writes(ns("c1", "a")), writes(ns("c2", "a")), true},
      {"reads beside reads", reads(ns("c1", "a")), reads(ns("c1", "a", "x")), true},
      {"new write vs held read", reads(ns("c1", "a", "x")), writes(ns("c1", "a")), false},
      {"new read vs held write", writes(ns("c1", "a")), reads(ns("c1", "a", "x")), false},
      {"folder vs file inside", writes(Resource::path("/data/dump")),
       reads(Resource::path("/data/dump/db/x.json")), false},
      {"file inside vs folder", writes(Resource::path("/data/dump/db/x.json")),
       writes(Resource::path("/data/dump")), false},
      {"prefix is not a component", writes(Resource::path("/data/dump")),
       writes(Resource::path("/data/dump2")), true},
      {"repeated and trailing separators", writes(Resource::path("/data//dump/")),
       writes(Resource::path("/data/dump/./a")), false},
      {"dot-dot stays as written", writes(Resource::path("/data/dump")),
       writes(Resource::path("/data/x/../dump")), true},
      {"relative never against absolute", writes(Resource::path("data/dump")),
       writes(Resource::path("/data/dump")), true},
      {"equal relative paths", writes(Resource::path("dump")), writes(Resource::path("./dump")),
       false},
      {"path never meets a namespace", writes(Resource::path("a")), writes(ns("a", "a")), true},
      {"empty claim", writes(ns("c1", "a")), Claim{}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(beside(c.first, c.second), c.granted ? "granted" : kConflict) << c.name;
  }
}

TEST(JobClaims, RefusalsReleaseAndRegrant) {
  JobClaims claims;
  auto first = claims.acquire("job", writes(ns("c", "db", "a")));
  ASSERT_TRUE(first);
  // A repeated id is told about the id, whether or not it also conflicts.
  auto same_id_conflict = claims.acquire("job", writes(ns("c", "db")));
  ASSERT_FALSE(same_id_conflict);
  EXPECT_EQ(same_id_conflict.error(), kDuplicate);
  auto same_id_apart = claims.acquire("job", writes(ns("c", "other")));
  ASSERT_FALSE(same_id_apart);
  EXPECT_EQ(same_id_apart.error(), kDuplicate);
  // A duplicate behind a conflicting entry registered earlier: the id pass
  // covers every entry before any conflict is tested.
  auto second = claims.acquire("later", writes(ns("c", "db2")));
  ASSERT_TRUE(second);
  auto both = claims.acquire("later", writes(ns("c", "db", "a")));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), kDuplicate);
  EXPECT_EQ(claims.job_ids(), (std::vector<std::string>{"job", "later"}));

  // Moving keeps the claim; destroying releases it, and only it.
  std::optional<Held> moved(std::move(*first));
  EXPECT_EQ(claims.job_ids().size(), 2u);
  moved.reset();
  EXPECT_EQ(claims.job_ids(), (std::vector<std::string>{"later"}));
  auto again = claims.acquire("job", writes(ns("c", "db", "a")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->job_id(), "job");
}

TEST(JobClaims, AFailureUnderTheLockDamagesTheRegistry) {
  JobClaims claims;
  auto kept = claims.acquire("kept", writes(ns("c", "db")));
  ASSERT_TRUE(kept);
  claims.set_acquire_hook([] { throw std::runtime_error("injected"); });
  auto failed = claims.acquire("x", Claim{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kUnavailable);
  claims.set_acquire_hook({});
  // From then on every acquire is refused, and a release removes nothing.
  auto later = claims.acquire("y", Claim{});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), kUnavailable);
  { Held gone = std::move(*kept); }
  EXPECT_EQ(claims.job_ids(), (std::vector<std::string>{"kept"}));
}

// Eight threads take and drop claims over a few overlapping resources; what
// each holds is recorded beside the registry, and no two recorded claims may
// ever conflict. Run under ThreadSanitizer as well.
TEST(JobClaims, EightThreadsNeverHoldConflictingClaims) {
  JobClaims claims;
  const std::vector<Claim> menu = {
      writes(ns("c", "a")),
      writes(ns("c", "a", "x")),
      writes(ns("c", "a", "y")),
      reads(ns("c", "a", "x")),
      reads(ns("c", "a")),
      Claim{{ns("c", "a", "x")}, {ns("c", "b", "x")}},
      writes(Resource::path("/data/dump")),
      reads(Resource::path("/data/dump/a.json")),
      Claim{{Resource::path("/data/dump/a.json")}, {ns("c", "b")}},
  };
  std::mutex mutex;
  std::vector<std::pair<int, const Claim*>> holding;
  std::atomic<int> violations{0};
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      for (int round = 0; round < 2000; ++round) {
        const Claim& wanted = menu[random() % menu.size()];
        auto held = claims.acquire("job-" + std::to_string(t), wanted);
        if (!held) continue;
        ++granted;
        {
          std::lock_guard lock(mutex);
          for (const auto& [other, claim] : holding) {
            if (Claim::conflicts(wanted, *claim) || Claim::conflicts(*claim, wanted)) ++violations;
          }
          holding.emplace_back(t, &wanted);
        }
        std::this_thread::yield();
        {
          std::lock_guard lock(mutex);
          std::erase_if(holding, [t](const auto& entry) { return entry.first == t; });
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(granted.load(), 8 * 100);
  EXPECT_TRUE(claims.job_ids().empty());
}

}  // namespace
}  // namespace velnor
