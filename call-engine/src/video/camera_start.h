#pragma once
// Starting a camera for a call: the chosen camera's capture thread, or with ZORV_CAMERA=test a
// synthetic moving picture, feeding a new video source that the caller publishes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "livekit_ffi/video_track_source.h"
#include "video/camera_capture.h"
#include "video/camera_owner.h"
#include "zorv_rt/runtime.h"

namespace zorv_call {

struct CameraRequest {
  std::optional<zorv_rt::Handle> runtime;
  std::shared_ptr<CameraOwner> owner;
  std::optional<std::string> device;  // a camera name as the camera list gives it
  uint32_t frame_rate = 30;
  uint32_t height = 720;
};

// The owner's handle of a running camera. Releasing it sets the stop flag, so the capture
// thread ends at its next check.
class StartedCamera {
 public:
  StartedCamera(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<livekit_ffi::VideoTrackSource> source,
                uint32_t width, uint32_t height)
      : stop(std::move(stop)), source(std::move(source)), width(width), height(height) {}
  StartedCamera(StartedCamera&&) = default;
  // The camera held so far is stopped before the other one is taken over.
  StartedCamera& operator=(StartedCamera&& other) noexcept {
    if (this != &other) {
      release();
      stop = std::move(other.stop);
      source = std::move(other.source);
      width = other.width;
      height = other.height;
    }
    return *this;
  }
  ~StartedCamera() { release(); }

  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<livekit_ffi::VideoTrackSource> source;
  uint32_t width = 0;
  uint32_t height = 0;

 private:
  void release() {
    if (stop) stop->store(true);
  }
};

struct CameraStartOptions {
  std::chrono::milliseconds first_picture_wait{20'000};
  CameraCaptureOptions capture;
  // Null: the process's camera layer.
  std::shared_ptr<zorv_platform::camera::CameraBackend> backend;
};

// Blocking (the runtime's blocking pool): returns once the camera delivered its first picture.
// Errors: "NotFoundError: no camera", "NotReadableError: the camera did not start",
// "NotReadableError: the camera gave no picture", or why the capture thread could not start.
std::expected<StartedCamera, std::string> start_camera(CameraRequest request, const CameraStartOptions& options = {});

}  // namespace zorv_call
