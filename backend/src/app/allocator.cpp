// The allocator bounds of start-up, apart from the rest of start-up: a
// program that sets them (a benchmark) links this file alone, not the window
// and the web engine that start-up brings in.
#include <malloc.h>

#include "lib.hpp"

namespace velnor {

void bound_allocator() {
  mallopt(M_ARENA_MAX, kArenaLimit);
  // Setting the threshold also stops glibc from raising it each time a
  // large block is freed.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
}

}  // namespace velnor
