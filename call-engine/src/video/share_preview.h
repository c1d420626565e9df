// Pictures of video as the call engine passes them around: shared by reference, kept as the
// library delivered them and converted to I420 only when somebody reads the pixels. The share's
// preview uses the same record over an already upright I420 buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <livekit_ffi/video_frame_buffer.h>
#include <zorv_rt/watch.h>

namespace zorv_call::video {

struct VideoPicture {
  mutable std::mutex converted_mutex;  // locked before source_mutex, never after
  std::unique_ptr<livekit_ffi::I420Buffer> converted;
  mutable std::mutex source_mutex;
  std::unique_ptr<livekit_ffi::VideoFrameBuffer> source;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t rotation = 0;

  // A received buffer; its pixels are not read. Width and height are the upright ones.
  static std::shared_ptr<VideoPicture> from_frame(std::unique_ptr<livekit_ffi::VideoFrameBuffer> buffer,
                                                  uint16_t rotation);
};

// An I420 picture that is already upright (the screen share's preview).
std::shared_ptr<VideoPicture> preview_frame(std::unique_ptr<livekit_ffi::I420Buffer> buffer);

using PictureSender = zorv_rt::watch::Sender<std::shared_ptr<VideoPicture>>;
using PictureReceiver = zorv_rt::watch::Receiver<std::shared_ptr<VideoPicture>>;

}  // namespace zorv_call::video
