// A canvas of a picture window and what the controls are drawn with: 4 bytes a pixel (blue,
// green, red, unused), rows from the top, blended with anti-aliased edges.
//
// Threads: any; a canvas belongs to one thread at a time. Cancellation: nothing awaits.
// Errors: none; what falls outside the canvas is not drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorv_lib::pictures {

struct Canvas {
  Canvas(uint32_t w, uint32_t h) : width(w), height(h), bytes(size_t(w) * h * 4, 0) {}
  uint32_t width, height;
  std::vector<uint8_t> bytes;  // all zero (black) at first
};

enum class Paint : uint8_t { Black, White };

// Moves the pixel's colour bytes toward `paint` by `opacity` (0 to 1; nothing at 0 or less).
void blend_pixel(Canvas& canvas, uint32_t x, uint32_t y, Paint paint, double opacity);
void fill_rounded_rect(Canvas& canvas, double x, double y, double w, double h, double radius, Paint paint,
                       double opacity);
// A white line with round ends.
void stroke_segment(Canvas& canvas, double ax, double ay, double bx, double by, double width);

}  // namespace zorv_lib::pictures
