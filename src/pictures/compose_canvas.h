// One drawing of a picture window, off the main thread: the visible part of the newest frame
// cropped, scaled into the window letterboxed (black bands), and the controls over it.
// Only the crop is scaled, so zooming in costs less, not more.
//
// Threads: any (the frame tasks call it on a worker); it takes only the frame's own locks, while
// its pixels are read. Cancellation: nothing awaits. Errors: none reach the caller; a frame that
// cannot be scaled leaves its place black.
#pragma once

#include <cstdint>
#include <memory>

#include "pictures/controls/canvas.h"
#include "pictures/controls/controls_layout.h"
#include "pictures/picture_layout.h"
#include "pictures/video_picture.h"

namespace zorv_lib::pictures {

struct CanvasMarks {
  bool controls_visible = false;
  bool full_screen = false;
  uint8_t hovered = kBetweenControls;
};

// Scales the frame's crop into `canvas` at the layout's place. False when the library's
// scaling or conversion fails (the canvas then keeps what it had).
bool draw_picture(Canvas& canvas, const livekit_ffi::I420Buffer& frame, const PictureLayout& layout);

// A width x height canvas (physical pixels) with `frame` (none: black) under `view` and the
// controls when visible. The frame's lock is held only while its pixels are read.
Canvas compose_canvas(const std::shared_ptr<zorv_call::VideoPicture>& frame, uint32_t width, uint32_t height,
                      const PictureView& view, const CanvasMarks& marks, double scale_factor);

}  // namespace zorv_lib::pictures
