/*
 * Queries a camera backend for its cameras, giving an empty list when that fails, and turns a
 * codec name into the codec enum.
 */
#include "video/camera_list.h"

#include <string>

#include "zorv_platform/camera/camera_layer.h"
#include "zorv_rt/log.h"

namespace zorv_call {

std::vector<CameraInfo> list_cameras(zorv_platform::camera::CameraBackend& backend) {
  auto cameras = backend.list();
  if (!cameras) {
    zorv_rt::logger("zorv_call::video")->warn("the cameras could not be listed: {}", cameras.error());
    return {};
  }
  return std::move(*cameras);
}

std::vector<CameraInfo> list_cameras() { return list_cameras(*zorv_platform::camera::camera_backend()); }

VideoCodec parse_video_codec(std::string_view name) {
  std::string lower(name);
  // Only ASCII letters are lowered, so the result does not depend on the locale: "H264" matches,
  // and "av1" still ends as VP8.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "h264") return VideoCodec::H264;
  if (lower == "vp9") return VideoCodec::VP9;
  return VideoCodec::VP8;
}

}  // namespace zorv_call
