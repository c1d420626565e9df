/*
 * Draws in layers, each blended over the last: the panel, the patch of the hovered button, then
 * the icon strokes. Positions come from controls_layout with the canvas's own size, and icon
 * points are mapped from their grid into each button's rectangle.
 */
#include "pictures/controls/draw_controls.h"

#include <algorithm>
#include <span>

#include "pictures/controls/controls_layout.h"

namespace zorv_lib::pictures {
namespace {

// Icons on a 24 x 24 grid: each entry is a chain of points, drawn as the segments between them.
struct Point {
  double x, y;
};
using Chain = std::span<const Point>;

constexpr Point kOut[4][3] = {{{8, 3}, {3, 3}, {3, 8}}, {{16, 3}, {21, 3}, {21, 8}},
                              {{3, 16}, {3, 21}, {8, 21}}, {{21, 16}, {21, 21}, {16, 21}}};
constexpr Point kIn[4][3] = {{{8, 3}, {8, 8}, {3, 8}}, {{16, 3}, {16, 8}, {21, 8}},
                             {{3, 16}, {8, 16}, {8, 21}}, {{21, 16}, {16, 16}, {16, 21}}};
// The first point is repeated at the end to close the outline.
constexpr Point kScreen[] = {{3, 5}, {21, 5}, {21, 19}, {3, 19}, {3, 5}};
constexpr Point kBoxLines[3][2] = {{{12, 12}, {17, 12}}, {{12, 13.5}, {17, 13.5}}, {{12, 15}, {17, 15}}};
constexpr Point kCross[2][2] = {{{6, 6}, {18, 18}}, {{18, 6}, {6, 18}}};

template <size_t Chains, size_t Points>
void add(std::vector<Chain>& out, const Point (&chains)[Chains][Points]) {
  for (const auto& c : chains) out.emplace_back(c, Points);
}

// The chains are views of the constant arrays above, so they stay valid after the return.
std::vector<Chain> icon(PictureControl control, bool full_screen) {
  std::vector<Chain> chains;
  switch (control) {
    case PictureControl::FullScreen:
      add(chains, full_screen ? kIn : kOut);
      break;
    case PictureControl::Mini:
      chains.emplace_back(kScreen);
      add(chains, kBoxLines);
      break;
    case PictureControl::Close:
      add(chains, kCross);
      break;
  }
  return chains;
}

}  // namespace

void draw_controls(Canvas& canvas, double scale, bool full_screen, uint8_t hovered) {
  auto layout = controls_layout(canvas.width, canvas.height, scale);
  if (!layout) return;
  // The same fallback as in controls_layout, so that icons fit the rectangles computed there.
  const double s = scale > 0 ? scale : 1;
  // Corner radii grow with the scale but do not shrink below their size at scale 1.
  const double u = std::max(s, 1.0);
  const auto& p = layout->panel;
  fill_rounded_rect(canvas, p.x, p.y, p.width, p.height, 10 * u, Paint::Black, 0.62);
  // The 24 grid units cover 20 pixels at scale 1, which leaves 8 pixels on each side in a 36 pixel
  // button.
  const double q = 20 * s / 24;
  for (const auto& button : layout->buttons) {
    const auto& r = button.rect;
    if (static_cast<uint8_t>(button.control) == hovered)
      fill_rounded_rect(canvas, r.x, r.y, r.width, r.height, 8 * u, Paint::White, 0.2);
    const double ox = r.x + (r.width - 24 * q) / 2, oy = r.y + (r.height - 24 * q) / 2;
    // A chain of n points gives n - 1 strokes. Their width is 2 grid units, about 1.67 pixels at
    // scale 1; below scale 0.9 the floor of 1.5 takes over.
    for (const auto& chain : icon(button.control, full_screen))
      for (size_t i = 1; i < chain.size(); ++i)
        stroke_segment(canvas, ox + q * chain[i - 1].x, oy + q * chain[i - 1].y, ox + q * chain[i].x,
                       oy + q * chain[i].y, std::max(2 * q, 1.5));
  }
}

}  // namespace zorv_lib::pictures
