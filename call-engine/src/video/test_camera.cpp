/*
 * Draws a numbered I420 pattern and feeds it to a video source at a steady pace until the stop
 * flag is set. The size and interval helpers turn an asked height and rate into values for the
 * environment that the loop takes; the loop numbers the pictures from 0 and stamps each with the
 * time since its own start.
 */
#include "video/test_camera.h"

#include <thread>

#include "livekit_ffi/video_frame.h"
#include "video/camera_format_requests.h"

namespace zorv_call {

TestCameraSize test_camera_size(uint32_t asked_height) {
  uint32_t h = asked_height < 3 ? 2 : asked_height;
  h &= ~1u;
  // The product is taken in 64 bits so that a large height cannot overflow it. 480 gives 853 and
  // then 852; 2 gives 3 and then 2.
  const uint32_t w = static_cast<uint32_t>(uint64_t(h) * 16 / 9) & ~1u;
  return {w, h};
}

std::chrono::microseconds test_camera_interval(uint32_t frame_rate) {
  return std::chrono::microseconds(1'000'000 / effective_frame_rate(frame_rate));
}

std::unique_ptr<livekit_ffi::I420Buffer> draw_test_picture(uint64_t n, uint32_t width, uint32_t height) {
  const auto cw = static_cast<int32_t>((width + 1) / 2);
  auto buffer = livekit_ffi::new_i420_buffer_unfilled(int32_t(width), int32_t(height), int32_t(width), cw, cw);
  uint8_t* y_plane = buffer->mutable_data_y();
  for (uint64_t i = 0; i < height; ++i) {
    uint8_t* row = y_plane + i * buffer->stride_y();
    // At most 127 + 60 = 187, so the byte never wraps. The first part shifts by 4 a picture and
    // repeats after 64.
    for (uint64_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(((4 * n + i + x) % 256) / 2 + (x * i) % 61);
  }
  for (uint64_t j = 0; j < height / 2; ++j) {
    uint8_t* u = buffer->mutable_data_u() + j * buffer->stride_u();
    uint8_t* v = buffer->mutable_data_v() + j * buffer->stride_v();
    for (uint64_t k = 0; k < width / 2; ++k) {
      u[k] = static_cast<uint8_t>(128 + (n + k) % 40);
      v[k] = static_cast<uint8_t>(128 + (n + j) % 40);
    }
  }
  return buffer;
}

void run_test_camera(TestCameraEnv env) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (uint64_t n = 0; !env.stop->load(); ++n) {
    const auto frame_start = Clock::now();
    auto picture = draw_test_picture(n, env.width, env.height);
    auto builder = livekit_ffi::new_video_frame_builder();
    builder->set_video_frame_buffer(*picture);
    builder->set_rotation(0);
    builder->set_timestamp_us(std::chrono::duration_cast<std::chrono::microseconds>(frame_start - start).count());
    env.source->on_captured_frame(*builder->build(), {});
    // Counting from the frame's start takes the drawing time out of the wait. A late frame is
    // followed at once by the next, without a burst to catch up.
    std::this_thread::sleep_until(frame_start + env.frame_interval);
  }
}

}  // namespace zorv_call
