// JobClaims: the one claim list that keeps background jobs and destructive
// commands off each other's namespaces and paths. A job registers what it
// reads and what it changes; a claim whose changes overlap anything another
// claim touches, or whose reads overlap another claim's changes, is refused.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"

namespace velnor {

namespace job_claims {

inline constexpr std::string_view kUnavailable = "Background jobs are unavailable.";
inline constexpr std::string_view kDuplicateId = "This background job ID is already running.";
inline constexpr std::string_view kConflict =
    "Another running job uses the same data or backup path. Wait for it to finish or stop it "
    "first.";

}  // namespace job_claims

// One thing a claim covers: a namespace of one connection (a whole database
// when it has no collection) or a file-system path (a file or a folder).
struct Resource {
  struct Namespace {
    std::string connection;
    std::string database;
    std::optional<std::string> collection;
  };
  struct Path {
    std::string path;
  };
  std::variant<Namespace, Path> target;

  static Resource namespace_(std::string_view connection, std::string_view database,
                             std::optional<std::string_view> collection = std::nullopt);
  static Resource path(std::string_view path);

  // Names compare byte for byte (no folding, trimming or normalisation); a
  // database overlaps each of its collections; paths overlap when one begins
  // the other by whole components, unresolved. A namespace never overlaps a
  // path.
  bool overlaps(const Resource& other) const;
};

// What one job touches.
struct Claim {
  std::vector<Resource> reads;
  std::vector<Resource> writes;

  // Whether `incoming` may not run beside `held`: its writes against the
  // held writes or reads, its reads against the held writes.
  static bool conflicts(const Claim& incoming, const Claim& held);
};

class Held;

// A shared handle: copies refer to the same registry.
class JobClaims {
 public:
  JobClaims();

  // Registers `claim` under `job_id`, or refuses with one of the three texts
  // above. A repeated id is refused before any conflict is looked at. The
  // lock is held only for the scan and the append.
  Result<Held> acquire(std::string job_id, Claim claim) const;

  // Job ids registered now, in registration order.
  std::vector<std::string> job_ids() const;

  // Runs under the registry lock at the start of every acquire; a test makes
  // it throw to see a damaged registry.
  void set_acquire_hook(std::function<void()> hook) const;

 private:
  friend class Held;
  struct State;
  std::shared_ptr<State> state_;
};

// The registration of one job's claim. Move-only; destroying it removes the
// job's entry (unless the registry is damaged, when nothing is removed).
class Held {
 public:
  Held(Held&& other) noexcept = default;
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

  const std::string& job_id() const { return job_id_; }

 private:
  friend class JobClaims;
  Held(std::shared_ptr<JobClaims::State> state, std::string job_id)
      : state_(std::move(state)), job_id_(std::move(job_id)) {}
  void release() noexcept;

  std::shared_ptr<JobClaims::State> state_;
  std::string job_id_;
};

// A job registry: the jobs of one kind, in start order, and the shared claims.
template <typename Tag>
class JobRegistry {
 public:
  explicit JobRegistry(std::shared_ptr<JobClaims> claims) : claims_(std::move(claims)) {}
  const std::shared_ptr<JobClaims>& claims() const { return claims_; }

 private:
  std::mutex mutex_;
  std::shared_ptr<JobClaims> claims_;
};

}  // namespace velnor
