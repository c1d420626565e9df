// The panel of controls drawn over a picture: a dark rounded panel, a light patch under the
// hovered button, and each button's icon in white lines.
//
// Threads: any; it touches only the canvas it is given. Cancellation: nothing awaits. Errors: none.
#pragma once

#include <cstdint>

#include "pictures/controls/canvas.h"

namespace zorv_lib::pictures {

// `hovered` is a PictureControl's value or kBetweenControls; `full_screen` picks the icon of
// the full-screen button (corners pointing in). Nothing is drawn where the panel does not fit.
void draw_controls(Canvas& canvas, double scale, bool full_screen, uint8_t hovered);

}  // namespace zorv_lib::pictures
