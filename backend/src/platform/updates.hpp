// Update hand-over at start-up: a copy started by an update install waits for
// the copy it replaces to exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace velnor::updates {

// Reads and removes VELNOR_REPLACES_PID. Must run at the very start of main,
// before any thread exists: changing the environment later can crash threads
// that read it. Keeps only a positive decimal process id that is not ours.
void take_replaced_pid_from_environment();

// The id taken above, if any (for tests).
std::optional<pid_t> replaced_pid();

// What a run that waits prints to standard error before waiting, followed by
// the process id and ") to end.".
inline constexpr const char* kWaitingForReplacedCopy =
    "Velnor is waiting for the copy it replaces (process ";

// Waits until the replaced process has gone: /proc/<pid> is checked every
// 100 ms for at most `limit`. Returns at once, saying nothing, when there is
// no such process. `pause`, when set, makes each pause between two looks
// (of about 100 ms), with the process waited for.
void wait_for_replaced_copy(const std::function<void(pid_t)>& pause = {},
                            std::chrono::milliseconds limit = std::chrono::seconds(15));

// Parses the variable's text; exposed for tests.
std::optional<pid_t> parse_replaced_pid(const char* text, pid_t own_pid);

}  // namespace velnor::updates
