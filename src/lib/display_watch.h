// The loss of the X display, heard on a connection of its own: the toolkit ends the process
// itself when its connection breaks (with exit(1), from inside its event loop), and nothing of
// the program's own exit road runs then. This lets the program bound that end.
#pragma once

#include <functional>

namespace zorv_lib {

// Connects to the display named by DISPLAY and calls `on_lost` once, on a thread of its own, when
// that connection breaks. Does nothing without an X display to connect to. Call once.
void watch_display(std::function<void()> on_lost);

}  // namespace zorv_lib
