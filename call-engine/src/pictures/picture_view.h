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
};

}  // namespace zorv_call
