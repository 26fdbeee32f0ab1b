// Asks the window of a process to close, as a window manager's close button
// does (WM_DELETE_WINDOW). Usage: close_window PID
#include <cstdio>
#include <cstdlib>

#include "x11_window.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: close_window PID\n");
    return 2;
  }
  return velnor::test::request_close(static_cast<pid_t>(std::atol(argv[1]))) ? 0 : 1;
}
