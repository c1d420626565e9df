#pragma once
// The five format requests a camera is opened with, best first.
#include <array>
#include <cstdint>

#include "zorv_platform/camera/camera_types.h"

namespace zorv_call {

// 0 reads as 1; above 60 is capped at 60.
uint32_t effective_frame_rate(uint32_t frame_rate);

// MJPEG and YUYV nearest (16 x height / 9) x height at the effective rate, then the highest rate
// at that resolution, then the highest rate of all, then any format.
std::array<zorv_platform::camera::FormatRequest, 5> camera_format_requests(uint32_t height, uint32_t frame_rate);

}  // namespace zorv_call
