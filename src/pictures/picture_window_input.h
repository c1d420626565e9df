// The input of a picture window as the window system delivers it (Qt's mouse, wheel and key
// events), turned into the picture input of picture_input.h. Main thread.
//
// Qt reports a second press within the double-click interval twice: as a press and as a double
// click. Only the presses are read (picture_input.h tells the double click from them), so one
// double click toggles full screen once.
//
// Threads: the main thread (the window's input handler). Cancellation: nothing awaits.
// Errors: none.
#pragma once

#include "pictures/picture_window_state.h"
#include "zorv_desktop/plain_window.h"

namespace zorv_lib::pictures {

void install_picture_input(zorv_desktop::PlainWindow& window, PictureWindowId id);

}  // namespace zorv_lib::pictures
