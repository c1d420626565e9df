#include "pictures/picture_view.h"

#include <algorithm>

namespace zorv_call {

PictureView PictureView::clamp(PictureView& view, uint32_t window_width, uint32_t window_height,
                               uint32_t picture_width, uint32_t picture_height) {
  view.zoom = std::min(std::max(view.zoom, 1.0), 8.0);
  const double W = std::max<uint32_t>(window_width, 1), H = std::max<uint32_t>(window_height, 1);
  const double P = std::max<uint32_t>(picture_width, 1), Q = std::max<uint32_t>(picture_height, 1);
  const double scale = std::min(W / P, H / Q) * view.zoom;
  const double hx = std::min(W / scale / P, 1.0) / 2;
  view.x = std::min(std::max(view.x, hx), 1 - hx);
  const double hy = std::min(H / scale / Q, 1.0) / 2;
  view.y = std::min(std::max(view.y, hy), 1 - hy);
  return view;
}

}  // namespace zorv_call
