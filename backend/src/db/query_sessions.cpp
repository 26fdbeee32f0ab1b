/*
 * Tracks live query sessions by id, together with the ids of ended ones, so that an ended id
 * cannot be claimed again for a while. A claim registers a session and returns a watch on its
 * cancel signal. Cancelling, invalidating a connection, idle expiry and the end of a lease all go
 * through Inner::retire, which fires the signal, takes out the progress and remembers the id. The
 * maps change under the store's mutex, and progress taken out is disposed of after it is released.
 * An exception during such a change marks the store damaged, and claim and cancel then refuse.
 */
#include "db/query_sessions.hpp"

#include <boost/asio.hpp>
#include <cstdint>
#include <map>

#include "ids.hpp"
#include "runtime.hpp"

namespace velnor {

namespace asio = boost::asio;

namespace query_sessions {

Status validate_id(std::string_view id) {
  if (!ids::is_canonical_uuid(id)) return fail(kInvalidId);
  return {};
}

namespace detail {

// Shared by a signal and its watches, and guarded by its mutex. The value goes from false to true
// and is not set back.
struct WatchState {
  std::mutex mutex;
  bool value = false;
  std::uint64_t next_waiter = 0;
  // Completions of pending waits, by waiter number; each is taken out
  // exactly once, either by send() or by the wait's cancellation.
  std::map<std::uint64_t, std::function<void()>> waiters;
};

}  // namespace detail

namespace {

template <typename Token>
auto async_watch(std::shared_ptr<detail::WatchState> state, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<detail::WatchState> state) {
        using Handler = decltype(handler);
        auto executor = asio::get_associated_executor(handler, runtime::io().get_executor());
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Two callbacks can finish the wait, the waiter and the cancellation, and std::function
        // needs them copyable. The handler may be move-only, so the copies share one holder.
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto complete = [held, executor, slot](boost::system::error_code ec) {
          // Posting keeps the handler from running inside send() or while a lock is held.
          asio::post(executor, [held, slot, ec]() mutable {
            // The slot is cleared before the handler runs, because the resumed code may use the
            // same slot for its next operation.
            if (slot.is_connected()) slot.clear();
            Handler h = std::move(**held);
            held->reset();
            std::move(h)(ec);
          });
        };
        std::unique_lock lock(state->mutex);
        if (state->value) {
          lock.unlock();
          complete({});
          return;
        }
        const std::uint64_t id = state->next_waiter++;
        // Registered under the same lock as the test of the value, so a send() cannot fall between
        // the two and leave the wait hanging.
        state->waiters.emplace(id, [complete] { complete({}); });
        if (slot.is_connected()) {
          std::weak_ptr<detail::WatchState> weak = state;
          slot.assign([weak, id, complete](asio::cancellation_type) {
            auto strong = weak.lock();
            if (!strong) return;
            std::unique_lock inner(strong->mutex);
            // Nothing erased means that send() has already taken this waiter and will complete it;
            // going on would complete it twice.
            if (strong->waiters.erase(id) == 0) return;
            inner.unlock();
            complete(asio::error::operation_aborted);
          });
        }
      },
      token, std::move(state));
}

}  // namespace

CancelSignal::CancelSignal() : state_(std::make_shared<detail::WatchState>()) {}

void CancelSignal::send() const {
  std::map<std::uint64_t, std::function<void()>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->value = true;
    // The callbacks are taken out under the lock but run after it, so they may use the watch
    // themselves. A second send() finds the map empty and runs none of them again.
    waiters.swap(state_->waiters);
  }
  for (auto& [id, complete] : waiters) complete();
}

bool CancelWatch::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

asio::awaitable<void> CancelWatch::wait() const {
  co_await async_watch(state_, asio::use_awaitable);
}

// An empty result means the signal was already sent: the function is neither kept nor called, and
// the caller has to act on the cancellation itself.
std::optional<std::uint64_t> CancelWatch::on_cancel(std::function<void()> fn) const {
  std::lock_guard lock(state_->mutex);
  if (state_->value) return std::nullopt;
  const std::uint64_t id = state_->next_waiter++;
  state_->waiters.emplace(id, std::move(fn));
  return id;
}

void CancelWatch::forget(std::uint64_t waiter) const {
  // Declared before the lock so that it is destroyed after the unlock; destroying what the
  // function captured may run other code. If the waiter is not found, send() may have taken it and
  // may still be calling it.
  std::function<void()> dropped;
  std::lock_guard lock(state_->mutex);
  auto found = state_->waiters.find(waiter);
  if (found == state_->waiters.end()) return;
  dropped = std::move(found->second);
  state_->waiters.erase(found);
}

void Inner::purge(Instant now, std::vector<ProgressSlot>& dropped) {
  for (auto it = retired.begin(); it != retired.end();) {
    // A clock reading older than the retirement counts as age zero instead of a negative age.
    const auto age = now > it->second ? now - it->second : Instant::duration::zero();
    if (age >= kRetiredFor) {
      it = retired.erase(it);
    } else {
      ++it;
    }
  }
  // The ids are collected first because retire() erases from the map this loop walks. Old retired
  // ids went before that, which makes room for these.
  std::vector<std::string> idle;
  for (const auto& [id, entry] : sessions) {
    if (now - entry.last_used >= kIdleFor) idle.push_back(id);
  }
  for (const auto& id : idle) retire(id, now, dropped);
}

// An id without a live session is remembered too, so a cancel that arrives before its claim makes
// that claim fail. The store's mutex must be held.
void Inner::retire(const std::string& id, Instant now, std::vector<ProgressSlot>& dropped) {
  auto found = sessions.find(id);
  if (found != sessions.end()) {
    // Functions registered with on_cancel run right here, under the store's mutex, so they must
    // not call back into the store.
    found->second.cancel_signal.send();
    // Moved out instead of destroyed, so that the caller can let go of it after unlocking.
    if (found->second.progress) dropped.push_back(std::move(found->second.progress));
    sessions.erase(found);
  }
  if (retired.size() < kMaxRetired) {
    retired.insert_or_assign(id, now);
  } else if (auto known = retired.find(id); known != retired.end()) {
    // Renewing a known id needs no room, so it works when the list is full.
    known->second = now;
  } else {
    // The id cannot be remembered: refuse every claim for a while, so that
    // no claim can reuse a forgotten id.
    refuse_until = now + kRefuseFor;
  }
}

Lease::~Lease() {
  if (!id_) return;
  std::string id = std::move(*id_);
  id_.reset();
  if (store_) store_->end_lease(id, signal_);
}

}  // namespace query_sessions

using namespace query_sessions;

QuerySessions::QuerySessions(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Called after the mutex is released; the progress goes to the runtime for disposal.
void QuerySessions::release(std::vector<ProgressSlot> dropped) {
  if (!dropped.empty()) runtime::dispose(std::move(dropped));
}

Result<CancelWatch> QuerySessions::claim(const std::string& id, const std::string& connection_id) {
  std::vector<ProgressSlot> dropped;
  // Still empty after the locked block when something threw, which is then reported as a damaged
  // store.
  std::optional<Result<CancelWatch>> out;
  {
    std::lock_guard lock(mutex_);
    if (damaged_) return fail(kStoreDamaged);
    try {
      const Instant now = clock_();
      // Purging first lets expired sessions free their places before the limit is tested.
      inner_.purge(now, dropped);
      if (inner_.retired.count(id) != 0) {
        out.emplace(fail(kCancelledOrExpired));
      } else if (inner_.refuse_until && now < *inner_.refuse_until) {
        out.emplace(fail(kCancelledOrExpired));
      } else if (inner_.sessions.count(id) != 0) {
        out.emplace(fail(kIdInUse));
      } else if (inner_.sessions.size() >= kMaxLive) {
        out.emplace(fail(kTooMany));
      } else {
        Entry entry{ProgressSlot{}, connection_id, now, CancelSignal{}};
        // Taken from the signal before the entry moves into the map, so the watch and the stored
        // session share one channel.
        CancelWatch watch(entry.cancel_signal);
        inner_.sessions.emplace(id, std::move(entry));
        out.emplace(std::move(watch));
      }
    } catch (...) {
      // A throw may have left the maps half changed, so later claims and cancels are refused.
      damaged_ = true;
    }
  }
  release(std::move(dropped));
  if (!out) return fail(kStoreDamaged);
  return std::move(*out);
}

Status QuerySessions::cancel(const std::string& id) {
  if (auto valid = validate_id(id); !valid) return valid;
  std::vector<ProgressSlot> dropped;
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    if (damaged_) return fail(kStoreDamaged);
    try {
      const Instant now = clock_();
      inner_.purge(now, dropped);
      inner_.retire(id, now, dropped);
      done = true;
    } catch (...) {
      damaged_ = true;
    }
  }
  release(std::move(dropped));
  if (!done) return fail(kStoreDamaged);
  return {};
}

void QuerySessions::invalidate(const std::string& connection_id) {
  std::vector<ProgressSlot> dropped;
  {
    // Also on a damaged store: sessions must still be ended.
    std::lock_guard lock(mutex_);
    try {
      const Instant now = clock_();
      inner_.purge(now, dropped);
      std::vector<std::string> ids;
      for (const auto& [id, entry] : inner_.sessions) {
        if (entry.connection_id == connection_id) ids.push_back(id);
      }
      for (const auto& id : ids) inner_.retire(id, now, dropped);
    } catch (...) {
      damaged_ = true;
    }
  }
  release(std::move(dropped));
}

void QuerySessions::purge() {
  std::vector<ProgressSlot> dropped;
  {
    std::lock_guard lock(mutex_);
    ++purges_;
    try {
      inner_.purge(clock_(), dropped);
    } catch (...) {
      damaged_ = true;
    }
  }
  release(std::move(dropped));
}

void QuerySessions::end_lease(const std::string& id, const CancelWatch& signal) {
  std::vector<ProgressSlot> dropped;
  {
    std::lock_guard lock(mutex_);
    try {
      auto found = inner_.sessions.find(id);
      // A lease may end just the session it was given: if the id is gone or belongs to another
      // channel, nothing is retired. The catch below keeps a failure here from escaping the Lease
      // destructor.
      if (found != inner_.sessions.end() && signal.same_channel(found->second.cancel_signal)) {
        inner_.retire(id, clock_(), dropped);
      }
    } catch (...) {
      damaged_ = true;
    }
  }
  release(std::move(dropped));
}

std::size_t QuerySessions::purge_count() const {
  std::lock_guard lock(mutex_);
  return purges_;
}

std::size_t QuerySessions::live_count() const {
  std::lock_guard lock(mutex_);
  return inner_.sessions.size();
}

std::size_t QuerySessions::retired_count() const {
  std::lock_guard lock(mutex_);
  return inner_.retired.size();
}

}  // namespace velnor
