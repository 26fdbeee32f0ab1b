// The attempt of one index change, as the commands of its step find it: an
// index change may send several commands, and only one that was handed to
// the driver makes the change's outcome uncertain. The change binds its
// attempt to the `closed` flag its step's database carries; each command
// moves it to attempting right before it is sent, and sends nothing once the
// change's operation abandoned it.
#pragma once

#include <atomic>
#include <memory>

namespace velnor {
namespace lifecycle {
class WriteAttempt;
}
namespace indexes {

// Binds `attempt` to `closed` while it lives.
class AttemptBinding {
 public:
  AttemptBinding(const std::atomic<bool>* closed, std::shared_ptr<lifecycle::WriteAttempt> attempt);
  ~AttemptBinding();
  AttemptBinding(const AttemptBinding&) = delete;
  AttemptBinding& operator=(const AttemptBinding&) = delete;

 private:
  const std::atomic<bool>* closed_;
};

// The attempt bound to `closed`, if any (a listing has none).
std::shared_ptr<lifecycle::WriteAttempt> attempt_of(const std::atomic<bool>* closed);

// Why a command was never handed to the driver.
inline constexpr const char* kTimedOutBeforeSending =
    "The index change timed out before its command was sent.";
inline constexpr const char* kEndedBeforeSending =
    "The index change ended before its command was sent.";

}  // namespace indexes
}  // namespace velnor
