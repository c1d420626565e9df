/*
 * Builds a window's drawing in two layers, the frame's visible part and then the controls over it.
 * The frame is turned into I420, the layout gives the crop and its place, and the crop is scaled
 * in a temporary buffer before its colours are converted straight into the canvas. The controls do
 * not depend on the frame: they are drawn even if it is missing or fails.
 */
#include "pictures/compose_canvas.h"

#include <vector>

#include "livekit_ffi/yuv_helpers.h"
#include "pictures/controls/draw_controls.h"
#include "pictures/picture_conversion.h"

namespace zorv_lib::pictures {

bool draw_picture(Canvas& canvas, const livekit_ffi::I420Buffer& frame, const PictureLayout& layout) {
  // The conversion below writes into the canvas's memory by pointer, so a place that reaches past
  // the right or bottom edge is refused first.
  if (layout.left + layout.width > canvas.width || layout.top + layout.height > canvas.height) return false;
  const uint32_t source_width = layout.whole ? frame.width() : layout.crop_width;
  const uint32_t source_height = layout.whole ? frame.height() : layout.crop_height;
  const uint32_t x = layout.whole ? 0 : layout.crop_x, y = layout.whole ? 0 : layout.crop_y;
  // The crop lies inside the frame with even origins: its chroma starts at (x / 2, y / 2).
  if (x + source_width > frame.width() || y + source_height > frame.height()) return false;
  const uint8_t* src_y = frame.data_y() + size_t(y) * frame.stride_y() + x;
  const uint8_t* src_u = frame.data_u() + size_t(y / 2) * frame.stride_u() + x / 2;
  const uint8_t* src_v = frame.data_v() + size_t(y / 2) * frame.stride_v() + x / 2;

  // Chroma has half the size, rounded up so that an odd last column or row keeps its colour: 5 x 3
  // pixels need two planes of 3 x 2, so the buffer holds 15 + 2 * 6 = 27 bytes.
  const uint32_t w = layout.width, h = layout.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> scaled(size_t(w) * h + 2 * size_t(cw) * ch);
  uint8_t* dst_y = scaled.data();
  uint8_t* dst_u = dst_y + size_t(w) * h;
  uint8_t* dst_v = dst_u + size_t(cw) * ch;
  if (!livekit_ffi::i420_scale(src_y, int32_t(frame.stride_y()), src_u, int32_t(frame.stride_u()), src_v,
                               int32_t(frame.stride_v()), int32_t(source_width), int32_t(source_height), dst_y,
                               int32_t(w), dst_u, int32_t(cw), dst_v, int32_t(cw), int32_t(w), int32_t(h)))
    return false;
  const uint32_t stride = canvas.width * 4;
  // Rows advance by the canvas's full width, which leaves the bands beside the picture untouched.
  // On a canvas 100 wide, left 10 and top 2 start at byte 2 * 400 + 40 = 840.
  uint8_t* into = canvas.bytes.data() + size_t(layout.top) * stride + size_t(layout.left) * 4;
  return livekit_ffi::i420_to_argb(dst_y, int32_t(w), dst_u, int32_t(cw), dst_v, int32_t(cw), into, int32_t(stride),
                                   int32_t(w), int32_t(h))
      .has_value();
}

Canvas compose_canvas(const std::shared_ptr<zorv_call::VideoPicture>& frame, uint32_t width, uint32_t height,
                      const PictureView& view, const CanvasMarks& marks, double scale_factor) {
  Canvas canvas(width, height);
  if (frame && width > 0 && height > 0) {
    auto pixels = zorv_call::to_i420(frame);
    // Without a layout for this view and these sizes, the canvas stays as it was created.
    if (auto layout = picture_layout(view, width, height, pixels->width(), pixels->height()))
      draw_picture(canvas, *pixels, *layout);
  }
  if (marks.controls_visible) draw_controls(canvas, scale_factor, marks.full_screen, marks.hovered);
  return canvas;
}

}  // namespace zorv_lib::pictures
