/*
 * Keeps one process-wide camera backend behind a mutex: a request that finds none builds the V4L2
 * one, and holders of an earlier backend keep it alive after a replacement.
 */
#include "zorv_platform/camera/camera_layer.h"

#include <mutex>

#include "zorv_platform/camera/v4l2_backend.h"

namespace zorv_platform::camera {
namespace {

std::mutex layer_mutex;
std::shared_ptr<CameraBackend> layer_backend;

}  // namespace

std::shared_ptr<CameraBackend> camera_backend() {
  std::lock_guard lock(layer_mutex);
  if (!layer_backend) layer_backend = make_v4l2_backend();
  return layer_backend;
}

void set_camera_backend(std::shared_ptr<CameraBackend> backend) {
  std::lock_guard lock(layer_mutex);
  layer_backend = std::move(backend);
}

}  // namespace zorv_platform::camera
