// Talks to the program's window as a window manager would (kept apart from
// the test files: Xlib's macros clash with GoogleTest's names).
#pragma once

#include <sys/types.h>

namespace velnor::test {

// Sends WM_DELETE_WINDOW to the top-level window of process `pid`; false when
// no such window exists (yet).
bool request_close(pid_t pid);
// Whether process `pid` has a mapped top-level window.
bool window_shown(pid_t pid);
// Opens the display and closes it again `times` times, one after the other;
// how many of the openings failed.
int failed_openings(int times);

}  // namespace velnor::test
