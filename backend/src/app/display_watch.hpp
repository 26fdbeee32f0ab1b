// The display's loss: an end of the program that no signal or window event
// announces, since GTK's handler of a lost X connection ends the process.
#pragma once

namespace velnor {

// Runs `on_lost` when the connection to the display is lost, just before
// GTK's own handler ends the program. Call once, after GTK opened the display.
void watch_display(void (*on_lost)());

}  // namespace velnor
