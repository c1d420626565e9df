/*
 * Runs a camera from opening to its end on the calling thread, which it blocks. The first format
 * request that opens is used; each picture is then decoded to RGB, turned into BGRA, converted to
 * I420 and handed to the track source in the shared slot. The starter hears through the reports:
 * the picture size first, then an error when the capture ends, or just an error when it never
 * began.
 */
#include "video/camera_capture.h"

#include <thread>

#include "livekit_ffi/video_frame.h"
#include "livekit_ffi/video_frame_buffer.h"
#include "livekit_ffi/yuv_helpers.h"
#include "zorv_platform/camera/picture_decode.h"
#include "zorv_rt/log.h"

namespace zorv_call {
namespace {

namespace cam = zorv_platform::camera;
using Clock = std::chrono::steady_clock;

// Chroma planes are half as wide, rounded up so that an odd last column keeps its sample: width 5
// gives 3.
std::unique_ptr<livekit_ffi::I420Buffer> new_i420(uint32_t w, uint32_t h) {
  const auto cw = static_cast<int32_t>((w + 1) / 2);
  return livekit_ffi::new_i420_buffer(int32_t(w), int32_t(h), int32_t(w), cw, cw);
}

int64_t micros_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// The slot's lock is held only to copy the pointer; the copy keeps the source alive while the
// frame is delivered outside the lock.
void deliver(CameraSourceSlot& slot, const livekit_ffi::I420Buffer& picture, int64_t timestamp_us) {
  std::shared_ptr<livekit_ffi::VideoTrackSource> source;
  {
    std::lock_guard lock(slot.mutex);
    source = slot.source;
  }
  if (!source) return;  // the starter has not made the source yet
  // A fresh copy: the library may still hold this frame while the next picture is converted.
  auto copy = livekit_ffi::copy_i420_buffer(picture);
  auto builder = livekit_ffi::new_video_frame_builder();
  builder->set_video_frame_buffer(*copy);
  builder->set_rotation(0);
  builder->set_timestamp_us(timestamp_us);
  source->on_captured_frame(*builder->build(), {});
}

// Steps through the camera's pictures until stopped or failing; returns when the loop ends.
void capture_loop(CameraCaptureEnv& env, cam::OpenCamera& camera) {
  const auto log = zorv_rt::logger("zorv_call::video");
  const auto start = Clock::now();
  int failures = 0;
  bool reported = false;
  std::vector<uint8_t> bgra;
  auto converted = new_i420(2, 2);
  while (!env.stop->load()) {
    auto picture = camera.next_picture();
    // A failed read and a failed decode end up in the same error and count alike.
    std::expected<std::vector<uint8_t>, std::string> rgb =
        picture ? cam::decode_to_rgb(*picture) : std::unexpected(picture.error());
    if (!rgb) {
      // Only failures in a row count, as a good picture resets them: with a limit of 3, three are
      // followed by a pause and the fourth ends the loop.
      if (++failures > env.options.failure_limit) {
        log->warn("the camera stopped: {}", rgb.error());
        return;
      }
      std::this_thread::sleep_for(env.options.failure_pause);
      continue;
    }
    const uint32_t w0 = picture->width, h0 = picture->height;
    // Rounding down to even would leave such a picture without any width or height; it is skipped,
    // but still shows that the camera answers.
    if (w0 < 2 || h0 < 2) {
      failures = 0;
      continue;
    }
    // Clears the lowest bit: 641x481 becomes 640x480. The full w0 still goes to the conversion,
    // which needs it to find where each source row starts.
    const uint32_t w = w0 & ~1u, h = h0 & ~1u;
    rgb_rows_to_bgra(*rgb, w0, w, h, bgra);
    if (converted->width() != w || converted->height() != h) converted = new_i420(w, h);
    (void)livekit_ffi::argb_to_i420(bgra.data(), int32_t(w * 4), converted->mutable_data_y(),
                                    int32_t(converted->stride_y()), converted->mutable_data_u(),
                                    int32_t(converted->stride_u()), converted->mutable_data_v(),
                                    int32_t(converted->stride_v()), int32_t(w), int32_t(h));
    // Sent once, ahead of the first delivery; until the slot holds a source, deliver drops the
    // pictures.
    if (!reported) env.reports.send(CameraPictureSize{w, h});
    deliver(*env.source_slot, *converted, micros_since(start));
    reported = true;
    failures = 0;
  }
}

}  // namespace

// Needs width to be at most src_width. Only whole source rows are converted: 30 bytes at 4 pixels
// a row hold two rows of 12, and the rows after them keep what the buffer held.
void rgb_rows_to_bgra(std::span<const uint8_t> rgb, uint32_t src_width, uint32_t width, uint32_t height,
                      std::vector<uint8_t>& bgra) {
  // Only added bytes are filled with 255, and the loop never writes the fourth byte of a pixel, so
  // alpha stays opaque when the buffer is reused.
  bgra.resize(size_t(width) * height * 4, 255);
  const size_t src_row = size_t(src_width) * 3;
  for (uint32_t y = 0; y < height && (y + 1) * src_row <= rgb.size(); ++y) {
    const uint8_t* in = rgb.data() + y * src_row;
    uint8_t* out = bgra.data() + size_t(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      out[4 * x] = in[3 * x + 2];
      out[4 * x + 1] = in[3 * x + 1];
      out[4 * x + 2] = in[3 * x];
    }
  }
}

void run_camera_capture(CameraCaptureEnv env) {
  const auto log = zorv_rt::logger("zorv_call::video");
  std::unique_ptr<cam::OpenCamera> camera;
  std::string last_error;
  // Requests are tried in their order until one opens; when none does, only the last error is
  // logged.
  for (const auto& request : env.requests) {
    auto opened = env.backend->open(env.camera_index, request);
    if (opened) {
      camera = std::move(*opened);
      break;
    }
    last_error = opened.error();
  }
  if (!camera) {
    log->warn("the camera could not be opened: {}", last_error);
    env.reports.send(std::unexpected(std::string("NotFoundError: no camera")));
    return;
  }
  log->info("the camera {} delivers {}", camera->name(), cam::describe(camera->format()));
  if (auto started = camera->start(); !started) {
    log->warn("the camera did not start: {}", started.error());
    env.reports.send(std::unexpected(std::string("NotReadableError: the camera did not start")));
    return;
  }
  capture_loop(env, *camera);
  // Read before the report goes: a start that hears of it asks the capture to stop, which would
  // make a capture that gave up by itself look stopped, and its owner would never hear the end.
  const bool gave_up = !env.stop->load();
  (void)camera->stop();
  env.reports.send(std::unexpected(std::string("NotReadableError: the camera gave no picture")));
  // The owner's cleanup runs as a task on the runtime rather than on this thread, and only when
  // the capture ended without being asked to.
  if (gave_up && env.runtime && env.owner) env.runtime->spawn(env.owner->end_camera(), "end-of-camera");
  camera.reset();
}

}  // namespace zorv_call
