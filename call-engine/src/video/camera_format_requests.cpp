/*
 * Builds the ordered list of five format requests from a picture height and a frame rate,
 * loosening from size, rate and pixel format down to no demand at all.
 */
#include "video/camera_format_requests.h"

#include <algorithm>

namespace zorv_call {

using zorv_platform::camera::FormatRequest;
using zorv_platform::camera::PixelFormat;
using zorv_platform::camera::RequestKind;

uint32_t effective_frame_rate(uint32_t frame_rate) { return frame_rate == 0 ? 1 : std::min<uint32_t>(frame_rate, 60); }

std::array<FormatRequest, 5> camera_format_requests(uint32_t height, uint32_t frame_rate) {
  // The height is widened to 64 bits so the product cannot overflow; the division rounds down, so
  // 720 gives 1280 and 480 gives 853.
  const auto width = static_cast<uint32_t>(uint64_t(height) * 16 / 9);
  const uint32_t rate = effective_frame_rate(frame_rate);
  return {{
      {RequestKind::Closest, width, height, rate, PixelFormat::Mjpeg},
      {RequestKind::Closest, width, height, rate, PixelFormat::Yuyv},
      {RequestKind::HighestRateAtResolution, width, height, 0, PixelFormat::Mjpeg},
      {RequestKind::HighestRate},
      {RequestKind::Any},
  }};
}

}  // namespace zorv_call
