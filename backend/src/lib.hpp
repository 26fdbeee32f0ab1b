// Start-up, the managed objects every command uses, and orderly exit.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "bridge/managed_state.hpp"
#include "platform/app_handle.hpp"

namespace velnor {

// Starts the task that purges idle query sessions every `period` while the
// store exists; it holds the store only for the length of one purge.
void spawn_purge_task(std::weak_ptr<QuerySessions> sessions,
                      std::chrono::steady_clock::duration period = std::chrono::seconds(5));

// The program: returns the process's exit status.
int run(int argc, char** argv);

}  // namespace velnor
