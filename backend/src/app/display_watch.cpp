// Kept apart from the rest of start-up: Xlib's header defines macros (Status,
// None, Bool) that clash with the program's own names.
#include "app/display_watch.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cstdlib>

namespace velnor {

namespace {

// GTK's handler, which ends the program, and what runs before it.
XIOErrorHandler g_gtk_handler = nullptr;
void (*g_on_lost)() = nullptr;

int on_io_error(Display* display) {
  if (g_on_lost != nullptr) g_on_lost();
  if (g_gtk_handler != nullptr) return g_gtk_handler(display);
  std::_Exit(1);
}

}  // namespace

void watch_display(void (*on_lost)()) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  g_on_lost = on_lost;
  // The handler must not return: GTK's is called last.
  g_gtk_handler = XSetIOErrorHandler(on_io_error);
}

}  // namespace velnor
