/*
 * The panel is placed back from the bottom-right corner, and its buttons are then counted
 * rightwards from the panel's left edge. The hit test keeps no layout but works it out anew, so a
 * click matches the drawing only when both were given the same size and scale.
 */
#include "pictures/controls/controls_layout.h"

#include <cmath>

namespace zorv_lib::pictures {
namespace {

// The right and bottom edges are outside, so a point belongs to at most one of two touching
// rectangles.
bool inside(const Rect& r, double x, double y) { return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height; }

}  // namespace

std::optional<PictureControlsLayout> controls_layout(uint32_t width, uint32_t height, double scale) {
  const double s = scale > 0 ? scale : 1;  // also NaN
  const double margin = 16 * s, gap = 4 * s, button = 36 * s;
  const double panel_width = 4 * gap + 3 * button, panel_height = 2 * gap + button;
  // At scale 1 the panel is 124 x 44, so the client area must be at least 156 x 76.
  if (2 * margin + panel_width > width || 2 * margin + panel_height > height) return std::nullopt;
  PictureControlsLayout layout;
  layout.panel = {width - margin - panel_width, height - margin - panel_height, panel_width, panel_height};
  for (int i = 0; i < 3; ++i)
    layout.buttons[i] = {static_cast<PictureControl>(i),
                         {layout.panel.x + gap + i * (gap + button), layout.panel.y + gap, button, button}};
  return layout;
}

uint8_t hit_test_controls(uint32_t width, uint32_t height, double scale, double x, double y) {
  auto layout = controls_layout(width, height, scale);
  if (!layout || !inside(layout->panel, x, y)) return kOutsidePanel;
  for (const auto& b : layout->buttons)
    if (inside(b.rect, x, y)) return static_cast<uint8_t>(b.control);
  return kBetweenControls;
}

}  // namespace zorv_lib::pictures
