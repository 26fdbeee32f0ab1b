// The model every background job kind follows: its status words, when a job
// counts as active, its elapsed whole seconds, and how finished jobs are
// trimmed from a registry's list before a start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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

// How many listed jobs are active. `status_of(job)` gives a job's word.
template <typename Job, typename StatusOf>
std::size_t count_active(const std::vector<Job>& jobs, StatusOf status_of) {
  std::size_t active = 0;
  for (const auto& job : jobs) active += is_active(status_of(job)) ? 1 : 0;
  return active;
}

// While kTrimFinishedAt or more jobs are finished, removes the earliest
// finished one in list order; active jobs are never removed.
template <typename Job, typename StatusOf>
void trim_finished(std::vector<Job>& jobs, StatusOf status_of) {
  std::size_t finished = jobs.size() - count_active(jobs, status_of);
  for (auto it = jobs.begin(); finished >= kTrimFinishedAt && it != jobs.end();) {
    if (is_active(status_of(*it))) {
      ++it;
    } else {
      it = jobs.erase(it);
      --finished;
    }
  }
}

}  // namespace velnor::job_model
