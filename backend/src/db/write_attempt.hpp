// The outcome phase of one write, shared by every feature that sends one:
// the body that hands the write to the driver and the runner that gives up
// on it decide between them, once, whether it was sent.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "db/write_outcome.hpp"

namespace velnor::lifecycle {

// Why a write was given up before it was handed to the driver: no client of
// the connection came free, or the operation's time ran out first. Every
// write says it in these words, with its own name ("save", "bulk update").
inline std::string gave_up_waiting(std::string_view write) {
  return "The " + std::string(write) + " waited too long for the connection and was given up.";
}

// The body moves it from pending to attempting right before it hands the
// write to the driver; the runner moves it from pending to abandoned once the
// operation is over (finished, timed out or dropped). Exactly one of the two
// wins, so a write the caller was told was not attempted can never be sent
// afterwards, and only a write that reached "attempting" may be reported as
// having an unknown outcome.
class WriteAttempt {
 public:
  enum Phase : int { kPending, kAttempting, kAbandoned };
  // False when the operation already gave up: the write must not be sent.
  bool begin() {
    int expected = kPending;
    return phase_.compare_exchange_strong(expected, kAttempting);
  }
  // False when the write was already attempted.
  bool abandon() {
    int expected = kPending;
    return phase_.compare_exchange_strong(expected, kAbandoned);
  }
  bool attempted() const { return phase_.load() == kAttempting; }
  Phase phase() const { return static_cast<Phase>(phase_.load()); }

 private:
  std::atomic<int> phase_{kPending};
};

// Whether a write may have changed what the connection's loaded pages show,
// so that its query sessions must end: it was handed to the driver, and the
// server (`answered`, when it answered) did not refuse the whole of it in a
// way that proves nothing ran: a refusal by a code given before anything
// runs, or a conflict it answered with its error code (a namespace already
// there or missing). A conflict without a code is a write the server ran
// that matched nothing.
inline bool may_have_run(const WriteAttempt& attempt, const WriteOutcome* answered) {
  if (!attempt.attempted()) return false;
  if (answered == nullptr) return true;
  const bool refused = answered->is(WriteOutcome::State::Rejected) ||
                       (answered->is(WriteOutcome::State::Conflict) && answered->code.has_value());
  return !refused;
}

}  // namespace velnor::lifecycle
