// Presses a pointer button as a hand does, timed by the X server itself: the
// presses and releases are sent at once, each with the server's own delay
// before it (XTest), so a loaded test machine cannot stretch the pause of a
// double-click past the desktop's double-click time, as a tool that sleeps
// between its requests can. Usage: x_presses BUTTON COUNT HOLD_MS GAP_MS [X Y]
// (with X and Y, the pointer moves there first, in the same run of input).
// Exit 0 once the server has handled them; 1 without a display or XTest.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: x_presses BUTTON COUNT HOLD_MS GAP_MS [X Y]\n");
    return 2;
  }
  const unsigned button = static_cast<unsigned>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const unsigned long hold = std::strtoul(argv[3], nullptr, 10);
  const unsigned long gap = std::strtoul(argv[4], nullptr, 10);
  Display* display = XOpenDisplay(nullptr);
  int event_base, error_base, major, minor;
  if (display == nullptr ||
      !XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "x_presses: no display with XTest\n");
    return 1;
  }
  if (argc == 7)
    XTestFakeMotionEvent(display, -1, std::atoi(argv[5]), std::atoi(argv[6]), CurrentTime);
  for (int press = 0; press < count; ++press) {
    XTestFakeButtonEvent(display, button, True, press == 0 ? CurrentTime : gap);
    XTestFakeButtonEvent(display, button, False, hold);
  }
  // Returns once the server has handled every one of them.
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
