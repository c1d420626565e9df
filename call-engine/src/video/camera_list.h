#pragma once
// The cameras of the computer, and the video codec the web application names.
#include <cstdint>
#include <string_view>
#include <vector>

#include "zorv_platform/camera/camera_types.h"

namespace zorv_call {

using zorv_platform::camera::CameraInfo;

// The codec number of the publish options.
enum class VideoCodec : uint32_t { VP8 = 0, H264 = 1, VP9 = 2, AV1 = 3, H265 = 4 };

// The layer's cameras in its order; a failing query is logged and gives none.
std::vector<CameraInfo> list_cameras(zorv_platform::camera::CameraBackend& backend);
std::vector<CameraInfo> list_cameras();

// "h264" and "vp9" in any letter case; everything else is VP8.
VideoCodec parse_video_codec(std::string_view name);

}  // namespace zorv_call
