// Where picture windows go, in physical pixels of the main window's monitor: a normal window
// centred on the main window and kept inside the work area, a mini window in the work area's
// bottom-right corner.
//
// Threads: any; pure arithmetic. Cancellation: nothing awaits. Errors: none.
#pragma once

#include <cstdint>
#include <optional>

namespace zorv_lib::pictures {

struct WorkArea {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale = 1;
};

struct PixelRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

struct PixelPoint {
  int32_t x = 0, y = 0;
};

// Toward zero, saturated to the signed 32-bit range; NaN gives 0.
int32_t to_pixels(double v);

// The outer position of a window of `logical_width` x `logical_height` centred on the main
// window (its outer rectangle; the work area's centre without one), inside the work area when it
// fits and at its left or top edge when it does not.
PixelPoint centred_position(const WorkArea& area, std::optional<PixelRect> main_window, int logical_width,
                            int logical_height);

// The outer position of a `logical_width` x `logical_height` window `logical_margin` from the
// work area's right and bottom edges.
PixelPoint corner_position(const WorkArea& area, int logical_width, int logical_height, int logical_margin);

}  // namespace zorv_lib::pictures
