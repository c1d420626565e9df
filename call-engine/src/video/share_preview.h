// The share's preview travels as pictures through a watch channel, the kind picture windows
// read remote video from: only the newest picture is kept.
#pragma once

#include <memory>

#include <zorv_rt/watch.h>

#include "pictures/video_picture.h"

namespace zorv_call::video {

using VideoPicture = zorv_call::VideoPicture;
using PictureSender = zorv_rt::watch::Sender<std::shared_ptr<VideoPicture>>;
using PictureReceiver = zorv_rt::watch::Receiver<std::shared_ptr<VideoPicture>>;

inline std::shared_ptr<VideoPicture> preview_frame(std::unique_ptr<livekit_ffi::I420Buffer> buffer) {
  return VideoPicture::preview_frame(std::move(buffer));
}

}  // namespace zorv_call::video
