// How a transfer worker, on its own blocking thread, runs one driver call:
// on a driver thread, waited for at most the step's limit. A call that runs
// past the limit cannot be interrupted; it finishes on its thread and its
// result is dropped there, so it must own whatever it touches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "runtime.hpp"

namespace velnor::transfers::steps {

enum class Ended { Done, TimedOut, Stopped, Threw };

template <typename R>
struct Outcome {
  Ended ended = Ended::Done;
  std::optional<R> value;
};

// Runs `fn` on a driver thread. With `stop`, a stop request ends the wait
// at once (the call still finishes on its thread).
template <typename Fn>
Outcome<std::invoke_result_t<Fn&>> run(Fn fn, std::chrono::steady_clock::duration limit,
                                       const std::atomic<bool>* stop = nullptr) {
  using R = std::invoke_result_t<Fn&>;
  struct Slot {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<R> value;
  };
  auto slot = std::make_shared<Slot>();
  runtime::driver_pool().post([slot, fn = std::move(fn)]() mutable {
    std::optional<R> value;
    try {
      value.emplace(fn());
    } catch (...) {
    }
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(value);
    slot->done = true;
    slot->done_cv.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A stop is looked at every so often while waiting: the cancel that sets
  // it does not know this wait.
  constexpr auto kStopPoll = std::chrono::milliseconds(25);
  std::unique_lock lock(slot->mutex);
  while (!slot->done) {
    if (stop != nullptr && stop->load()) return {Ended::Stopped, std::nullopt};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {Ended::TimedOut, std::nullopt};
    auto wait = deadline - now;
    if (stop != nullptr && wait > kStopPoll) wait = kStopPoll;
    slot->done_cv.wait_for(lock, wait);
  }
  if (!slot->value) return {Ended::Threw, std::nullopt};
  return {Ended::Done, std::move(slot->value)};
}

}  // namespace velnor::transfers::steps
