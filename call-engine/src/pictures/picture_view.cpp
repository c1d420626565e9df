/*
 * Works out which part of a picture a window shows at a given zoom and keeps the view's centre
 * where that part stays inside the picture. The limits in clamp and the step in pan both come from
 * visible, and pan ends in clamp.
 */
#include "pictures/picture_view.h"

#include <algorithm>

namespace zorv_call {

PictureView::Visible PictureView::visible(double zoom, uint32_t window_width, uint32_t window_height,
                                          uint32_t picture_width, uint32_t picture_height) {
  const double W = std::max<uint32_t>(window_width, 1), H = std::max<uint32_t>(window_height, 1);
  const double P = std::max<uint32_t>(picture_width, 1), Q = std::max<uint32_t>(picture_height, 1);
  // For a 1000 x 500 window, a 1000 x 1000 picture and zoom 4 the scale is 0.5 * 4 = 2, so the
  // window shows 1000 / 2000 = 0.5 of the width and 500 / 2000 = 0.25 of the height.
  const double scale = std::min(W / P, H / Q) * zoom;
  return {std::min(W / (scale * P), 1.0), std::min(H / (scale * Q), 1.0)};
}

PictureView PictureView::clamp(PictureView& view, uint32_t window_width, uint32_t window_height,
                               uint32_t picture_width, uint32_t picture_height) {
  // Zoom comes first because the limits of the centre depend on it.
  view.zoom = std::min(std::max(view.zoom, 1.0), 8.0);
  const auto shown = visible(view.zoom, window_width, window_height, picture_width, picture_height);
  // With half the width shown, x stays within 0.25 to 0.75; with all of it shown both limits are
  // 0.5, which centres the picture.
  view.x = std::min(std::max(view.x, shown.x / 2), 1 - shown.x / 2);
  view.y = std::min(std::max(view.y, shown.y / 2), 1 - shown.y / 2);
  return view;
}

PictureView PictureView::pan(PictureView view, double dx, double dy, uint32_t window_width, uint32_t window_height,
                             uint32_t picture_width, uint32_t picture_height) {
  const auto shown = visible(view.zoom, window_width, window_height, picture_width, picture_height);
  view.x -= shown.x * dx;
  view.y -= shown.y * dy;
  return clamp(view, window_width, window_height, picture_width, picture_height);
}

}  // namespace zorv_call
