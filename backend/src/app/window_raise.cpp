// Kept apart from the rest of start-up: Xlib's header defines macros (Status,
// None, Bool) that clash with the program's own names.
#include "app/window_raise.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace velnor {

void raise_window(GtkWindow* window, const std::string& startup_id) {
  if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // The toolkit's own time is that of this copy's last input, older than
  // whatever the user did since: a window manager that prevents focus
  // stealing would only mark the window. The server's present time is the
  // moment of the start.
  guint32 time = GDK_CURRENT_TIME;
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(window, time);
  // The start that asked is told the window came forward only once the
  // display has taken the request: a display that is gone ends this copy
  // here (the toolkit's handler), and that start waits for the end instead
  // of leaving the user with no window at all.
  gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window)));
}

}  // namespace velnor
