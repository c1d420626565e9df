/*
 * Draws shapes with smooth edges straight into the canvas's four-byte pixels. Each shape finds the
 * rows and columns it can touch, clipped to the canvas, works out from each pixel's centre how far
 * the shape covers it, and hands that to blend_pixel as opacity. Coverage is a ramp one pixel wide
 * across the edge, not an exact area.
 */
#include "pictures/controls/canvas.h"

#include <algorithm>
#include <cmath>

namespace zorv_lib::pictures {
namespace {

// The rows (or columns) whose pixels a span from `from` to `to` touches, within 0..limit.
struct Span {
  // The end is exclusive. For a shape wholly off the canvas it is not above the beginning, and the
  // loops do not run.
  int64_t begin, end;
};
// Rounds outwards, so pixels touched in part count: 1.2 to 3.5 gives 1 to 4, the pixels 1, 2 and
// 3.
Span pixels(double from, double to, uint32_t limit) {
  return {std::max<int64_t>(static_cast<int64_t>(std::floor(from)), 0),
          std::min<int64_t>(static_cast<int64_t>(std::ceil(to)), limit)};
}

}  // namespace

void blend_pixel(Canvas& canvas, uint32_t x, uint32_t y, Paint paint, double opacity) {
  // Written as a negation so that a NaN opacity is turned away too.
  if (!(opacity > 0) || x >= canvas.width || y >= canvas.height) return;
  const double a = std::min(opacity, 1.0);
  const double v = paint == Paint::White ? 255 : 0;
  uint8_t* pixel = canvas.bytes.data() + (size_t(y) * canvas.width + x) * 4;
  // Moves three bytes towards the paint and leaves the fourth alone: 100 under white at 0.5
  // becomes 177.5, rounded to 178.
  for (int i = 0; i < 3; ++i) pixel[i] = static_cast<uint8_t>(std::clamp(std::round(pixel[i] + (v - pixel[i]) * a), 0.0, 255.0));
}

void fill_rounded_rect(Canvas& canvas, double x, double y, double w, double h, double radius, Paint paint,
                       double opacity) {
  // Held to half the shorter side, so a large radius gives round ends instead of corners that
  // overlap.
  const double r = std::min({w / 2, h / 2, std::max(radius, 0.0)});
  const auto rows = pixels(y, y + h, canvas.height), columns = pixels(x, x + w, canvas.width);
  for (int64_t i = rows.begin; i < rows.end; ++i)
    for (int64_t j = columns.begin; j < columns.end; ++j) {
      const double cx = j + 0.5, cy = i + 0.5;
      // How far the centre lies outside the rectangle shrunk by r on each side, zero within it.
      const double dx = std::max({x + r - cx, cx - (x + w - r), 0.0});
      const double dy = std::max({y + r - cy, cy - (y + h - r), 0.0});
      // The half puts a coverage of 0.5 on the outline itself. With r = 4 and dx = dy = 3 the
      // distance is about 4.24, which leaves about 0.26.
      const double corner = r - std::hypot(dx, dy) + 0.5;
      const double edge = std::min({cx - x, x + w - cx, cy - y, y + h - cy}) + 0.5;
      const double coverage = std::clamp(std::min(corner, edge), 0.0, 1.0);
      blend_pixel(canvas, uint32_t(j), uint32_t(i), paint, coverage * opacity);
    }
}

void stroke_segment(Canvas& canvas, double ax, double ay, double bx, double by, double width) {
  const double k = width / 2;
  // The extra pixel on each side makes room for the ramp, which reaches half a pixel past the
  // line's half width.
  const auto rows = pixels(std::min(ay, by) - k - 1, std::max(ay, by) + k + 1, canvas.height);
  const auto columns = pixels(std::min(ax, bx) - k - 1, std::max(ax, bx) + k + 1, canvas.width);
  const double ex = bx - ax, ey = by - ay, length2 = ex * ex + ey * ey;
  for (int64_t i = rows.begin; i < rows.end; ++i)
    for (int64_t j = columns.begin; j < columns.end; ++j) {
      const double px = j + 0.5, py = i + 0.5;
      // Only pixels whose centre lies in the widened box.
      if (px < std::min(ax, bx) - k - 1 || px > std::max(ax, bx) + k + 1 || py < std::min(ay, by) - k - 1 ||
          py > std::max(ay, by) + k + 1)
        continue;
      // The segment's point nearest to the pixel, as a fraction of its length. Clamping it rounds
      // the ends, and a segment of no length becomes a dot instead of a division by zero.
      const double t = length2 > 0 ? std::clamp(((px - ax) * ex + (py - ay) * ey) / length2, 0.0, 1.0) : 0.0;
      const double d = std::hypot(px - (ax + t * ex), py - (ay + t * ey));
      // With a width of 2, coverage is full up to 0.5 from the line, half at 1 and nothing from
      // 1.5 on.
      blend_pixel(canvas, uint32_t(j), uint32_t(i), Paint::White, std::clamp(k + 0.5 - d, 0.0, 1.0));
    }
}

}  // namespace zorv_lib::pictures
