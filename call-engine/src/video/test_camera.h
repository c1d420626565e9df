#pragma once
// The synthetic camera of ZORV_CAMERA=test: a moving pattern drawn at the asked rate on the
// thread "zorv-test-camera" until the stop flag is set.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "livekit_ffi/video_frame_buffer.h"
#include "livekit_ffi/video_track_source.h"

namespace zorv_call {

struct TestCameraEnv {
  std::chrono::microseconds frame_interval;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<livekit_ffi::VideoTrackSource> source;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The test camera's picture size for an asked height: even, at least 2 x 2, 16:9.
struct TestCameraSize {
  uint32_t width;
  uint32_t height;
};
TestCameraSize test_camera_size(uint32_t asked_height);

// 1,000,000 / effective rate microseconds.
std::chrono::microseconds test_camera_interval(uint32_t frame_rate);

// Picture number n of the pattern.
std::unique_ptr<livekit_ffi::I420Buffer> draw_test_picture(uint64_t n, uint32_t width, uint32_t height);

void run_test_camera(TestCameraEnv env);

}  // namespace zorv_call
