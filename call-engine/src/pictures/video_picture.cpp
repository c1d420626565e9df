/*
 * Makes shared pictures, either from a received buffer that is kept unconverted or from an I420
 * buffer that is ready for use.
 */
#include "pictures/video_picture.h"

namespace zorv_call {

std::shared_ptr<VideoPicture> VideoPicture::from_frame(std::unique_ptr<livekit_ffi::VideoFrameBuffer> buffer,
                                                       uint16_t rotation) {
  auto picture = std::make_shared<VideoPicture>();
  const uint32_t w = buffer->width(), h = buffer->height();
  // A 1280 x 720 buffer turned by 90 is displayed as 720 x 1280.
  const bool turned = rotation == 90 || rotation == 270;
  picture->width = turned ? h : w;
  picture->height = turned ? w : h;
  picture->rotation = rotation;
  // Keeps `converted` from being null before the first conversion.
  picture->converted = livekit_ffi::new_i420_buffer(2, 2, 2, 1, 1);
  picture->source = std::move(buffer);
  return picture;
}

std::shared_ptr<VideoPicture> VideoPicture::preview_frame(std::unique_ptr<livekit_ffi::I420Buffer> buffer) {
  auto picture = std::make_shared<VideoPicture>();
  picture->width = buffer->width();
  picture->height = buffer->height();
  // source stays null and rotation 0.
  picture->converted = std::move(buffer);
  return picture;
}

}  // namespace zorv_call
