#pragma once
// Cameras through Video4Linux2 (libv4l2): every capture node video<N> of a device folder,
// its formats, frame sizes and rates, and memory-mapped streaming read by the caller's thread.
#include <filesystem>
#include <memory>

#include "zorv_platform/camera/camera_types.h"

namespace zorv_platform::camera {

struct V4l2Options {
  std::filesystem::path device_folder = "/dev";
  // How long one picture may take before the camera counts as silent.
  int picture_timeout_ms = 2000;
  uint32_t buffer_count = 4;
};

// A camera index that is a number N opens <device folder>/videoN; a text is the node's path.
std::unique_ptr<CameraBackend> make_v4l2_backend(V4l2Options options = {});

}  // namespace zorv_platform::camera
