// Writes a picture of one X window as PNG, for a person to look at (the
// tests never compare it). Usage: window_shot WINDOW-ID FILE
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_shot WINDOW-ID FILE\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "window_shot: cannot open the display\n");
    return 1;
  }
  GdkDisplay* display = gdk_display_get_default();
  const auto id = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
  GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, id);
  if (window == nullptr) {
    std::fprintf(stderr, "window_shot: no window %s\n", argv[1]);
    return 1;
  }
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                  gdk_window_get_height(window));
  GError* error = nullptr;
  const bool saved =
      picture != nullptr && gdk_pixbuf_save(picture, argv[2], "png", &error, nullptr);
  if (!saved)
    std::fprintf(stderr, "window_shot: %s\n", error != nullptr ? error->message : "no picture");
  if (error != nullptr) g_error_free(error);
  if (picture != nullptr) g_object_unref(picture);
  g_object_unref(window);
  return saved ? 0 : 1;
}
