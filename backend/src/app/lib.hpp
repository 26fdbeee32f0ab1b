// Start-up, the managed objects every command uses, and orderly exit.
#pragma once

#include <cstddef>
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

// Bounds glibc's allocator before any thread starts: a couple of arenas
// instead of one per thread that ever contended (the blocking pool has 64),
// and a fixed mmap threshold above the largest batch reply, so that the
// driver's server replies of many megabytes are mapped and unmapped instead
// of raising the threshold and staying in whichever arena last held them.
void bound_allocator();
inline constexpr int kArenaLimit = 2;
inline constexpr std::size_t kMmapThreshold = 8 * 1024 * 1024;

// The program: returns the process's exit status.
int run(int argc, char** argv);

}  // namespace velnor
