#pragma once

#include <string>

typedef struct _GtkWindow GtkWindow;

namespace velnor {

// Brings `window` forward and gives it the focus, for a start of the program
// that found this copy running: the window manager is told the user asked
// for it just now (with the launcher's startup id when there is one), so
// that its focus-stealing rules let it through.
void raise_window(GtkWindow* window, const std::string& startup_id);

}  // namespace velnor
