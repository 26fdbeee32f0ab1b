// Deadlines without a timer each: one timer on the io_context serves every
// deadline of the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace velnor::runtime {

// Calls `fire` on a command thread once `limit` has passed, unless
// cancel_deadline() took it back first. Deadlines fire one after another in
// the order they fall due: keep `fire` short. The timer is re-armed only for a
// deadline earlier than the one it waits for, so adding and taking back a
// deadline from any thread wakes no thread: a batch that finishes in time
// costs its deadline nothing.
using DeadlineId = std::uint64_t;
DeadlineId at_deadline(std::chrono::steady_clock::duration limit, std::function<void()> fire);
// True when the deadline was still pending (it will never fire).
bool cancel_deadline(DeadlineId id);

}  // namespace velnor::runtime
