/*
 * Logical sizes are scaled to pixels first, then placed with 64-bit sums, so that adding an area's
 * origin and size cannot overflow; the results are saturated back to 32 bits.
 */
#include "pictures/picture_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorv_lib::pictures {

int32_t to_pixels(double v) {
  // NaN compares false with everything, so it would pass both range checks and reach the cast.
  if (std::isnan(v)) return 0;
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

PixelPoint centred_position(const WorkArea& area, std::optional<PixelRect> main_window, int logical_width,
                            int logical_height) {
  const int64_t w = to_pixels(logical_width * area.scale), h = to_pixels(logical_height * area.scale);
  int64_t cx, cy;
  if (main_window) {
    cx = int64_t(main_window->x) + main_window->width / 2;
    cy = int64_t(main_window->y) + main_window->height / 2;
  } else {
    cx = (2 * int64_t(area.x) + area.width) / 2;
    cy = (2 * int64_t(area.y) + area.height) / 2;
  }
  // The left edge is applied last and wins when the window is too wide: in an area from 0 to 1000,
  // a width of 1200 gives min(-100, -200) = -200, then 0.
  const int64_t x = std::max(std::min(cx - w / 2, int64_t(area.x) + area.width - w), int64_t(area.x));
  const int64_t y = std::max(std::min(cy - h / 2, int64_t(area.y) + area.height - h), int64_t(area.y));
  return {to_pixels(double(x)), to_pixels(double(y))};
}

PixelPoint corner_position(const WorkArea& area, int logical_width, int logical_height, int logical_margin) {
  const double s = area.scale;
  // With a width of 1920, scale 1.5, margin 16 and window 320: 1920 - 24 - 480 = 1416.
  const int64_t x = int64_t(area.x) + area.width - to_pixels(logical_margin * s) - to_pixels(logical_width * s);
  const int64_t y = int64_t(area.y) + area.height - to_pixels(logical_margin * s) - to_pixels(logical_height * s);
  return {to_pixels(double(x)), to_pixels(double(y))};
}

}  // namespace zorv_lib::pictures
