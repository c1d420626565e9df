#pragma once
// The view of one picture window: how far it zooms in and which point of the picture sits at the
// window's centre. Used on the window's own thread only.
#include <cstdint>

namespace zorv_call {

struct PictureView {
  double zoom = 1;  // 1 (the whole picture fitted into the window) to 8
  double x = 0.5;   // the picture point at the window's centre, as fractions of its width
  double y = 0.5;   // and height

  // Keeps zoom within 1 to 8 and the centre where the window shows only picture; written back
  // into `view` and returned.
  static PictureView clamp(PictureView& view, uint32_t window_width, uint32_t window_height, uint32_t picture_width,
                           uint32_t picture_height);
  // Moves the centre by fractions of the window (a drag to the right shows more of the left),
  // at the zoom as it stands, then clamps.
  static PictureView pan(PictureView view, double dx, double dy, uint32_t window_width, uint32_t window_height,
                         uint32_t picture_width, uint32_t picture_height);
  // The fractions of the picture's width and height that the window shows at `zoom` (at most 1).
  struct Visible {
    double x, y;
  };
  static Visible visible(double zoom, uint32_t window_width, uint32_t window_height, uint32_t picture_width,
                         uint32_t picture_height);
};

}  // namespace zorv_call
