#pragma once
// Reading a picture's pixels: the upright I420 form (converted once, on the first reader's
// thread), turning one plane, and scaling a whole I420 picture into planes the caller owns.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "livekit_ffi/video_frame_buffer.h"
#include "pictures/video_picture.h"

namespace zorv_call {

// The converted picture, held locked: other readers of the same picture wait until this goes.
class ConvertedPicture {
 public:
  ConvertedPicture(std::shared_ptr<VideoPicture> picture, std::unique_lock<std::mutex> lock)
      : picture_(std::move(picture)), lock_(std::move(lock)) {}
  const livekit_ffi::I420Buffer& operator*() const { return *picture_->converted; }
  const livekit_ffi::I420Buffer* operator->() const { return picture_->converted.get(); }

 private:
  std::shared_ptr<VideoPicture> picture_;
  std::unique_lock<std::mutex> lock_;
};

ConvertedPicture to_i420(const std::shared_ptr<VideoPicture>& picture);

// Turns a width x height plane by 90, 180 or 270 degrees clockwise. Never reads outside the
// source (a row that does not fit ends the copy) nor writes outside the destination.
void rotate_plane(std::span<const uint8_t> source, uint32_t source_stride, uint32_t width, uint32_t height,
                  std::span<uint8_t> destination, uint32_t destination_stride, uint16_t rotation);

struct PlaneOut {
  std::span<uint8_t> bytes;
  uint32_t stride = 0;
};

// The whole source picture, box-filtered to width x height into the three planes. False, with
// the planes untouched, when a size is 0 or a plane is too small; false on a scaling error.
bool scale_i420_into(const livekit_ffi::I420Buffer& source, PlaneOut y, PlaneOut u, PlaneOut v, uint32_t width,
                     uint32_t height);

}  // namespace zorv_call
