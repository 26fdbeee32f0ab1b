#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velnor::test {

namespace {

// Other tests' windows come and go on the same display: one listed a moment
// ago may be gone when its property is read. Xlib's default handler then ends
// the whole test process, which with other threads running can hang instead;
// such a window is skipped.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// Calls `act` with the mapped top-level window of process `pid`, if there is
// one; whether there was.
template <typename Act>
bool with_window(pid_t pid, Act act) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XErrorHandler previous = XSetErrorHandler(&ignore_error);
  Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  bool found = false;
  Window root = DefaultRootWindow(display), parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (net_wm_pid != None && XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, children[i], net_wm_pid, 0, 1, False, XA_CARDINAL, &type,
                             &format, &items, &after, &data) == Success &&
          data != nullptr && items == 1) {
        XWindowAttributes attributes;
        // GTK's hidden client-leader window carries the pid too: only the
        // mapped top-level is the program's window.
        if (static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
            XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable) {
          act(display, children[i]);
          found = true;
        }
      }
      if (data != nullptr) XFree(data);
    }
  }
  if (children != nullptr) XFree(children);
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return found;
}

}  // namespace

// Asks the program's window to close, as a window manager's close button does.
bool request_close(pid_t pid) {
  return with_window(pid, [](Display* display, Window window) {
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
  });
}

bool window_shown(pid_t pid) {
  return with_window(pid, [](Display*, Window) {});
}

Cover::Cover() {
  Display* display = XOpenDisplay(nullptr);
  display_ = display;
  if (display == nullptr) return;
  window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 200, 0, 0, 0);
  XMapRaised(display, window_);
  XSync(display, False);
}

Cover::~Cover() {
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return;
  XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

void Cover::raise() {
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return;
  XRaiseWindow(display, window_);
  XSync(display, False);
}

bool Cover::covered_by(pid_t pid) {
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return false;
  Window program = 0;
  if (!with_window(pid, [&](Display*, Window window) { program = window; })) return false;
  Window root = DefaultRootWindow(display), parent;
  Window* children = nullptr;
  unsigned count = 0;
  // Bottom to top: whichever of the two comes last is above.
  bool above = false;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      if (children[i] == program) above = true;
      if (children[i] == window_) above = false;
    }
  }
  if (children != nullptr) XFree(children);
  return above;
}

int failed_openings(int times) {
  int failed = 0;
  for (int i = 0; i < times; ++i) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
      ++failed;
      continue;
    }
    XCloseDisplay(display);
  }
  return failed;
}

}  // namespace velnor::test
