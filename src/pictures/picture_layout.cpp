/*
 * Works from the view to the crop, and from the crop to the output: the visible fractions give the
 * crop's size, the view's centre gives its origin, and the scaled crop is then centred in the
 * window. Sizes are settled before origins because an origin depends on the crop's size.
 */
#include "pictures/picture_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorv_lib::pictures {
namespace {

uint32_t even(uint32_t v) { return v & ~1u; }

// Toward zero, saturated to the unsigned 32-bit range (NaN gives 0).
uint32_t truncated(double v) {
  // Written as a negation so that NaN is caught too; the cast below is defined only for values in
  // range.
  if (!(v > 0)) return 0;
  if (v >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<PictureLayout> picture_layout(PictureView view, uint32_t width, uint32_t height, uint32_t frame_width,
                                            uint32_t frame_height) {
  if (width == 0 || height == 0 || frame_width < 2 || frame_height < 2) return std::nullopt;
  PictureView::clamp(view, width, height, frame_width, frame_height);
  const double W = width, H = height, FW = frame_width, FH = frame_height;
  // The smaller ratio fits the whole frame: 1920 x 1080 in 960 x 600 gives 0.5 at zoom 1.
  const double scale = std::min(W / FW, H / FH) * view.zoom;
  const auto shown = PictureView::visible(view.zoom, width, height, frame_width, frame_height);

  PictureLayout out;
  out.crop_width = even(std::min(frame_width, std::max(truncated(std::round(FW * shown.x)), 2u)));
  out.crop_height = even(std::min(frame_height, std::max(truncated(std::round(FH * shown.y)), 2u)));
  // The view holds the crop's centre: 1920 * 0.5 - 960 / 2 = 480.
  out.crop_x = std::min(even(truncated(std::max(FW * view.x - out.crop_width / 2.0, 0.0))), frame_width - out.crop_width);
  out.crop_y =
      std::min(even(truncated(std::max(FH * view.y - out.crop_height / 2.0, 0.0))), frame_height - out.crop_height);
  out.width = std::min(width, std::max(even(truncated(scale * out.crop_width)), 2u));
  out.height = std::min(height, std::max(even(truncated(scale * out.crop_height)), 2u));
  out.left = (width - out.width) / 2;
  out.top = (height - out.height) / 2;
  // A frame 1921 wide with a crop of 1920 still counts as whole.
  out.whole = out.crop_width == even(frame_width) && out.crop_height == even(frame_height);
  return out;
}

}  // namespace zorv_lib::pictures
