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

// A window of the test's own on the display, over which a program's window
// may be brought forward: whether it was is read from the stacking order
// (the test display has no window manager, so a window brought forward is
// restacked at the top).
class Cover {
 public:
  Cover();
  ~Cover();
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;
  // Puts it above every other window; once the display has done so.
  void raise();
  // Whether the mapped top-level window of process `pid` is stacked above
  // it; false when there is none.
  bool covered_by(pid_t pid);

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace velnor::test
