// Where GTK and WebKit objects may be touched: the thread that runs the main
// loop. Checked, not assumed, like the driver threads' deleters.
#pragma once

#include <cstddef>

namespace velnor::platform {

// Checks that this is the main thread (the owner of the default main
// context, or, while no loop runs, the process's first thread): counted
// always, fatal in a debug build.
void expect_main_thread(const char* what);
// How many such touches happened elsewhere (for tests).
std::size_t off_main_thread_touches();

}  // namespace velnor::platform
