// QuerySessions: the store of open query sessions keyed by request id, at most
// 32 live, with the ids of ended sessions remembered for 60 seconds so that a
// late request fails cleanly; purged every 5 seconds. It never talks to the
// database: ending a session drops its progress (cursor), on the blocking
// pool, after the store's lock is released.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "result.hpp"

namespace velnor {

class QuerySessions;

namespace query_sessions {

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;

inline constexpr std::size_t kMaxLive = 32;
inline constexpr std::size_t kMaxRetired = 1024;
inline constexpr std::chrono::seconds kRetiredFor{60};
inline constexpr std::chrono::seconds kIdleFor{60};
inline constexpr std::chrono::seconds kRefuseFor{60};

inline constexpr const char* kInvalidId = "requestId must be a lowercase hyphenated UUID";
inline constexpr const char* kStoreDamaged = "could not query MongoDB documents";
inline constexpr const char* kCancelledOrExpired = "query cancelled or expired";
inline constexpr const char* kIdInUse = "query ID already in use";
inline constexpr const char* kTooMany = "too many active queries";

// Accepts only the canonical lower-case hyphenated UUID text (any version).
Status validate_id(std::string_view id);

// The paging state a session keeps between batches (its cursor and
// counters). What it holds belongs to the batch logic; the store only keeps
// it and drops it, and dropping it may talk to the server.
using ProgressSlot = std::shared_ptr<void>;

namespace detail {
struct WatchState;
}

// The sending side of a session's one-boolean watch channel, created false.
class CancelSignal {
 public:
  CancelSignal();
  // Sets the value to true and wakes every waiter on its own executor.
  void send() const;

 private:
  friend class CancelWatch;
  std::shared_ptr<detail::WatchState> state_;
};

// A receiving side. Safe to use from any thread.
class CancelWatch {
 public:
  explicit CancelWatch(const CancelSignal& signal) : state_(signal.state_) {}

  bool cancelled() const;
  // Completes once the value is true (at once if it already is). Answers
  // operation_aborted promptly when the awaiting operation is cancelled, so
  // it can be raced against other work.
  boost::asio::awaitable<void> wait() const;
  // Calls `fn` once the value turns true, on the thread that sends it, which
  // holds the store's lock then: `fn` must only hand work on. Nothing when
  // the value already is true (`fn` is not called); otherwise a number for
  // forget(), which takes `fn` back.
  std::optional<std::uint64_t> on_cancel(std::function<void()> fn) const;
  void forget(std::uint64_t waiter) const;
  // Whether this watch belongs to the channel of `signal`.
  bool same_channel(const CancelSignal& signal) const { return state_ == signal.state_; }

 private:
  std::shared_ptr<detail::WatchState> state_;
};

// One live session.
struct Entry {
  ProgressSlot progress;  // empty until the first batch is stored, and while a batch runs
  std::string connection_id;
  Instant last_used;
  CancelSignal cancel_signal;
};

// The maps, reached only under the store's lock. Dropped progress is handed
// out in `dropped`, to be destroyed by the caller after unlocking.
struct Inner {
  std::unordered_map<std::string, Entry> sessions;
  std::unordered_map<std::string, Instant> retired;
  std::optional<Instant> refuse_until;

  // Drops remembered ids 60 s old or older and retires sessions idle 60 s.
  void purge(Instant now, std::vector<ProgressSlot>& dropped);
  // Ends the session filed under `id` (if any) and remembers the id.
  void retire(const std::string& id, Instant now, std::vector<ProgressSlot>& dropped);
};

// A running batch's hold on its session. Dropped while still armed (the batch
// failed, timed out or was abandoned), it ends the session if the entry under
// its id is still the one it was created for.
class Lease {
 public:
  Lease(std::string id, std::shared_ptr<QuerySessions> store, CancelWatch signal)
      : id_(std::move(id)), store_(std::move(store)), signal_(std::move(signal)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  const CancelWatch& signal() const { return signal_; }
  bool armed() const { return id_.has_value(); }
  // A batch that stored or removed its session itself.
  void disarm() { id_.reset(); }

 private:
  std::optional<std::string> id_;
  std::shared_ptr<QuerySessions> store_;
  CancelWatch signal_;
};

}  // namespace query_sessions

class QuerySessions : public std::enable_shared_from_this<QuerySessions> {
 public:
  explicit QuerySessions(query_sessions::Clock clock = {});
  QuerySessions(const QuerySessions&) = delete;
  QuerySessions& operator=(const QuerySessions&) = delete;

  // Opens a session under `id` for a connection and hands back its watch.
  Result<query_sessions::CancelWatch> claim(const std::string& id,
                                            const std::string& connection_id);
  // Ends the session (if any) and remembers the id, also an unknown one.
  Status cancel(const std::string& id);
  // Ends every session of the connection. Never fails, also on a damaged store.
  void invalidate(const std::string& connection_id);
  // Forgets old ended ids and ends idle sessions (the purge task's step).
  void purge();
  // How many purges ran (observable by tests of the purge task).
  std::size_t purge_count() const;

  // Runs `fn(inner, now, dropped)` under the lock for the batch logic; fails
  // with "could not query MongoDB documents" on a damaged store.
  template <typename Fn>
  auto with_inner(Fn fn)
      -> Result<decltype(fn(std::declval<query_sessions::Inner&>(), query_sessions::Instant{},
                            std::declval<std::vector<query_sessions::ProgressSlot>&>()))>;

  // Ends an armed lease: retires its id if the entry is still its own.
  void end_lease(const std::string& id, const query_sessions::CancelWatch& signal);

  query_sessions::Instant now() const { return clock_(); }

  // For tests: a snapshot of the sizes.
  std::size_t live_count() const;
  std::size_t retired_count() const;
  // Marks the store damaged, as a holder that failed part-way would.
  void mark_damaged_for_test() { damaged_ = true; }

 private:
  // Destroys dropped progress off the lock and off the calling thread.
  static void release(std::vector<query_sessions::ProgressSlot> dropped);

  query_sessions::Clock clock_;
  mutable std::mutex mutex_;
  query_sessions::Inner inner_;
  bool damaged_ = false;
  std::size_t purges_ = 0;
};

template <typename Fn>
auto QuerySessions::with_inner(Fn fn)
    -> Result<decltype(fn(std::declval<query_sessions::Inner&>(), query_sessions::Instant{},
                          std::declval<std::vector<query_sessions::ProgressSlot>&>()))> {
  using R = decltype(fn(std::declval<query_sessions::Inner&>(), query_sessions::Instant{},
                        std::declval<std::vector<query_sessions::ProgressSlot>&>()));
  std::vector<query_sessions::ProgressSlot> dropped;
  std::optional<R> out;
  {
    std::unique_lock lock(mutex_);
    if (damaged_) return fail(query_sessions::kStoreDamaged);
    try {
      out.emplace(fn(inner_, clock_(), dropped));
    } catch (...) {
      damaged_ = true;
    }
  }
  release(std::move(dropped));
  if (!out) return fail(query_sessions::kStoreDamaged);
  return std::move(*out);
}

}  // namespace velnor
