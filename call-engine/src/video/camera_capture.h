#pragma once
// The body of a camera's capture thread "zorv-camera": opens the camera in the first of five
// formats that works, reports the first picture's size (or why there is none) and hands every
// picture to the camera's video source as an I420 frame until stopped or the camera fails.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "livekit_ffi/video_track_source.h"
#include "video/camera_owner.h"
#include "video/camera_report.h"
#include "zorv_platform/camera/camera_types.h"
#include "zorv_rt/runtime.h"

namespace zorv_call {

// Empty until the starter has made the camera's video source.
struct CameraSourceSlot {
  std::mutex mutex;
  std::shared_ptr<livekit_ffi::VideoTrackSource> source;
};

struct CameraCaptureOptions {
  // Failed pictures in a row that are still waited out; the next one ends the capture.
  int failure_limit = 30;
  std::chrono::milliseconds failure_pause{30};
};

struct CameraCaptureEnv {
  std::optional<zorv_rt::Handle> runtime;  // where the end-of-camera task is spawned
  std::shared_ptr<CameraOwner> owner;
  CameraReportSender reports;
  zorv_platform::camera::CameraIndex camera_index;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<CameraSourceSlot> source_slot;
  std::array<zorv_platform::camera::FormatRequest, 5> requests;
  std::shared_ptr<zorv_platform::camera::CameraBackend> backend;
  CameraCaptureOptions options;
};

void run_camera_capture(CameraCaptureEnv env);

// Packs rows of RGB (3 x src_width bytes apart) into `bgra` (4 x width bytes a row, alpha 255),
// cutting the picture to width x height; rows the RGB bytes do not hold whole are left as they were.
void rgb_rows_to_bgra(std::span<const uint8_t> rgb, uint32_t src_width, uint32_t width, uint32_t height,
                      std::vector<uint8_t>& bgra);

}  // namespace zorv_call
