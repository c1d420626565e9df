#pragma once
// A decoded picture as the call engine passes it around: the frame buffer exactly as the library
// delivered it, converted to an upright I420 picture only when somebody reads the pixels.
#include <cstdint>
#include <memory>
#include <mutex>

#include "livekit_ffi/video_frame_buffer.h"

namespace zorv_call {

// Shared by reference; changed after it was made only through its two mutexes, always locked
// converted first, then source.
struct VideoPicture {
  // The picture in I420 form, upright; a 2 x 2 placeholder until the first conversion.
  std::mutex converted_mutex;
  std::unique_ptr<livekit_ffi::I420Buffer> converted;
  // The buffer as received, until the first conversion takes it.
  std::mutex source_mutex;
  std::unique_ptr<livekit_ffi::VideoFrameBuffer> source;
  uint32_t width = 0;   // displayed: the buffer's height when turned by 90 or 270
  uint32_t height = 0;
  uint16_t rotation = 0;  // clockwise degrees that make the buffer upright

  // Reads nothing of the pixels.
  static std::shared_ptr<VideoPicture> from_frame(std::unique_ptr<livekit_ffi::VideoFrameBuffer> buffer,
                                                  uint16_t rotation);
  // A picture already I420 and upright (the share preview): nothing to convert.
  static std::shared_ptr<VideoPicture> preview_frame(std::unique_ptr<livekit_ffi::I420Buffer> buffer);
};

}  // namespace zorv_call
