// The model every background job kind follows (transfers, backups, copies and
// shell runs): its status words, when a job counts as active, its elapsed
// whole seconds, its stop signal, and the registry that lists the jobs of one
// kind, trims finished ones before a start and refuses once a holder of its
// lock failed half-way.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "result.hpp"

namespace velnor::job_model {

inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";

// A start removes the earliest finished jobs while this many are listed.
inline constexpr std::size_t kTrimFinishedAt = 20;

using Clock = std::chrono::steady_clock;

// Only the two active words count as active; any other text is finished.
inline bool is_active(std::string_view status) { return status == kStarting || status == kRunning; }

// Whole seconds since `started`, truncated.
inline std::uint64_t elapsed_seconds(Clock::time_point started, Clock::time_point now) {
  if (now <= started) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - started).count());
}

// The stop signal of one job: sent once from any thread, read at the job's
// checkpoints without a lock, and awaited by the job. Sending only sets the
// flag and hands the pending wait's completion to the waiter's own executor,
// so nothing of the job is touched from the sender's thread. The waiter's
// executor may be serial or not: the wait is registered and taken back under
// one lock, so a stop sent at any moment wakes it.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Any thread; later sends change nothing.
  void send();
  bool requested() const { return flag_.load(); }
  // For steps that poll a flag of their own kind.
  const std::atomic<bool>& flag() const { return flag_; }
  // Completes once a stop was sent (at once if it already was), or when the
  // wait itself is cancelled. One waiter at a time.
  boost::asio::awaitable<void> wait();

  // The pending wait, shared with its cancellation handler.
  struct Pending;

 private:
  std::atomic<bool> flag_{false};
  std::shared_ptr<Pending> pending_;
};

// One listed job: the status record as the front end sees it, when it was
// registered and its stop signal.
template <typename Rec>
struct Job {
  Rec status;
  Clock::time_point started;
  std::shared_ptr<StopSignal> stop;
};

// What a registry needs of a status record: its status word, its id (named
// by the registry) and, where the kind reports it, its elapsed seconds.
template <typename Rec>
concept JobRecord = requires(Rec s) {
  { s.status } -> std::convertible_to<std::string_view>;
};

template <typename Rec>
void stamp(Rec& status, Clock::time_point started, Clock::time_point now) {
  if constexpr (requires { status.elapsed_seconds; }) {
    status.elapsed_seconds = elapsed_seconds(started, now);
  }
}

// The jobs of one kind in start order, behind one mutex. A step that throws
// under the lock leaves the list in doubt (std::mutex has no poisoning), and
// from then on every operation answers the kind's "unavailable" text.
// `Extra` is state of the kind kept under the same lock.
template <JobRecord Rec, typename Extra = std::monostate, auto Id = &Rec::job_id>
class Registry {
 public:
  using Entry = Job<Rec>;

  explicit Registry(std::string unavailable) : unavailable_(std::move(unavailable)) {}

  // Runs `step(jobs)` or `step(jobs, extra)` under the lock.
  template <typename Step>
  auto locked(Step step) {
    using R = decltype(call(step));
    std::lock_guard lock(mutex_);
    Result<R> damaged = fail(unavailable_);
    if (damaged_) return damaged;
    try {
      if (lock_hook_) lock_hook_();
      if constexpr (std::is_void_v<R>) {
        call(step);
        return Result<R>{};
      } else {
        return Result<R>{call(step)};
      }
    } catch (...) {
      damaged_ = true;
      return damaged;
    }
  }

  // Every job's status in start order, active jobs' elapsed time fresh.
  Result<std::vector<Rec>> list() {
    return locked([this](std::vector<Entry>& jobs) {
      const auto now = now_();
      std::vector<Rec> out;
      out.reserve(jobs.size());
      for (const auto& job : jobs) {
        out.push_back(job.status);
        if (is_active(job.status.status)) stamp(out.back(), job.started, now);
      }
      return out;
    });
  }
  // One job's status, elapsed time fresh when active; none when not listed.
  Result<std::optional<Rec>> find(std::string_view job_id) {
    return locked([&](std::vector<Entry>& jobs) -> std::optional<Rec> {
      for (const auto& job : jobs) {
        if (job.status.*Id != job_id) continue;
        Rec out = job.status;
        if (is_active(out.status)) stamp(out, job.started, now_());
        return out;
      }
      return std::nullopt;
    });
  }
  // Sends the job's stop whatever its state; false when it is not listed.
  Result<bool> cancel(std::string_view job_id) {
    return locked([&](std::vector<Entry>& jobs) {
      for (auto& job : jobs) {
        if (job.status.*Id != job_id) continue;
        job.stop->send();
        return true;
      }
      return false;
    });
  }
  // Removes the job if it is finished; an active or unknown one stays.
  Status forget(std::string_view job_id) {
    return locked([&](std::vector<Entry>& jobs) {
      std::erase_if(jobs, [&](const Entry& job) {
        return job.status.*Id == job_id && !is_active(job.status.status);
      });
    });
  }
  // One change to a listed job's record, then its elapsed seconds; nothing
  // on a damaged registry or a job no longer listed.
  template <typename Change>
  void change(std::string_view job_id, Change change) {
    (void)locked([&](std::vector<Entry>& jobs) {
      for (auto& job : jobs) {
        if (job.status.*Id != job_id) continue;
        change(job.status);
        stamp(job.status, job.started, now_());
        return;
      }
    });
  }
  // While kTrimFinishedAt or more jobs are finished, removes the earliest
  // finished one in list order; active jobs are never removed.
  static void trim(std::vector<Entry>& jobs) {
    std::size_t finished = 0;
    for (const auto& job : jobs) finished += is_active(job.status.status) ? 0 : 1;
    for (auto it = jobs.begin(); finished >= kTrimFinishedAt && it != jobs.end();) {
      if (is_active(it->status.status)) {
        ++it;
      } else {
        it = jobs.erase(it);
        --finished;
      }
    }
  }
  // Lists a job registered now. Only a step holds `jobs`, and it runs under
  // the lock that also guards the clock.
  void add(std::vector<Entry>& jobs, Rec status, std::shared_ptr<StopSignal> stop) const {
    assert(&jobs == &jobs_);
    jobs.push_back(Entry{std::move(status), now_(), std::move(stop)});
  }
  // How many listed jobs are active.
  static std::size_t active(const std::vector<Entry>& jobs) {
    std::size_t n = 0;
    for (const auto& job : jobs) n += is_active(job.status.status) ? 1 : 0;
    return n;
  }

  const std::string& unavailable() const { return unavailable_; }
  // Tests: a hook run under the lock by every operation (a throw there
  // damages the registry), the registry damaged at once, and the clock of
  // start times and elapsed seconds.
  void set_lock_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    lock_hook_ = std::move(hook);
  }
  void damage() {
    std::lock_guard lock(mutex_);
    damaged_ = true;
  }
  void set_clock(std::function<Clock::time_point()> now) {
    std::lock_guard lock(mutex_);
    now_ = std::move(now);
  }

 private:
  template <typename Step>
  decltype(auto) call(Step& step) {
    if constexpr (std::is_invocable_v<Step&, std::vector<Entry>&>) {
      return step(jobs_);
    } else {
      return step(jobs_, extra_);
    }
  }

  std::mutex mutex_;
  bool damaged_ = false;
  std::vector<Entry> jobs_;
  Extra extra_;
  std::string unavailable_;
  std::function<void()> lock_hook_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
};

}  // namespace velnor::job_model
