// Where a picture goes in a picture window: the part of the frame that the view shows (the
// crop) and the rectangle of the window it is scaled into, centred, the rest left black.
//
// Crop and output sizes are even and at least 2, and crop origins even, so the half-size
// chroma planes of an I420 picture line up with them.
//
// Threads: any; pure arithmetic. Cancellation: nothing awaits. Errors: none (no layout is the
// answer for what cannot be drawn).
#pragma once

#include <cstdint>
#include <optional>

#include "pictures/picture_view.h"

namespace zorv_lib::pictures {

using zorv_call::PictureView;

struct PictureLayout {
  uint32_t crop_x = 0, crop_y = 0, crop_width = 0, crop_height = 0;  // in frame pixels
  uint32_t width = 0, height = 0;                                    // the scaled picture
  uint32_t left = 0, top = 0;                                        // its place in the window
  // The crop is the whole frame (odd edges aside): the frame is scaled as it is.
  bool whole = false;
};

// The layout of a `frame_width` x `frame_height` frame in a `width` x `height` window under
// `view` (clamped here, not written back); none when nothing can be drawn (an empty window, a
// frame narrower or lower than 2 pixels).
std::optional<PictureLayout> picture_layout(PictureView view, uint32_t width, uint32_t height, uint32_t frame_width,
                                            uint32_t frame_height);

}  // namespace zorv_lib::pictures
