// The attempt of one index change, as the commands of its step find it: an
// index change may send several commands, and only one that was handed to
// the driver makes the change's outcome uncertain. The change closes it once
// its operation is over; each command begins it right before it is sent,
// after it has its client, and sends nothing once it is closed.
#pragma once

#include <mutex>

namespace velnor::indexes {

class ChangeAttempt {
 public:
  // Right before a command is handed to the driver: false once the change is
  // closed, and the command is then not sent.
  bool begin() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    attempted_ = true;
    return true;
  }
  // Once the change's operation is over, however it ended: no command
  // begins after this. Whether one had begun.
  bool close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return attempted_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  bool attempted_ = false;
};

// Why a command was never handed to the driver.
inline constexpr const char* kTimedOutBeforeSending =
    "The index change timed out before its command was sent.";
inline constexpr const char* kEndedBeforeSending =
    "The index change ended before its command was sent.";

}  // namespace velnor::indexes
