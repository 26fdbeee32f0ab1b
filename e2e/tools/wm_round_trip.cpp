// A round trip through the X server and the window manager: asks the manager
// for the frame a window of this tool's would get (_NET_REQUEST_FRAME_EXTENTS)
// and waits for its answer, the _NET_FRAME_EXTENTS property it sets on that
// window. The manager handles what it is sent in order, so once it answers,
// everything sent to it before (a window that asked to be mapped, and would
// take the focus) has been handled. Usage: wm_round_trip (exit 0 once
// answered; 1 without a display, 2 without an answer within ten seconds).
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "wm_round_trip: no display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  const Atom request = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
  const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
  // Never mapped: the manager only reads its attributes.
  const Window probe = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, probe, PropertyChangeMask);

  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = probe;
  message.xclient.message_type = request;
  message.xclient.format = 32;
  XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
  XFlush(display);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == PropertyNotify && event.xproperty.window == probe &&
          event.xproperty.atom == extents) {
        XDestroyWindow(display, probe);
        XCloseDisplay(display);
        return 0;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    poll(&connection, 1, static_cast<int>(left.count()));
  }
  std::fprintf(stderr, "wm_round_trip: the window manager did not answer\n");
  XCloseDisplay(display);
  return 2;
}
