#pragma once
// The process's camera capture layer: the V4L2 backend unless a test put another in place.
#include <memory>

#include "zorv_platform/camera/camera_types.h"

namespace zorv_platform::camera {

std::shared_ptr<CameraBackend> camera_backend();

// Replaces the layer's backend (null puts the V4L2 backend back).
void set_camera_backend(std::shared_ptr<CameraBackend> backend);

}  // namespace zorv_platform::camera
