/*
 * Hands out typed views of one library frame buffer and makes new buffers in the same wrapper
 * types. The typed getters add a reference to the same pixels, while scaling, copying and the new_
 * functions produce separate storage. Callers read buffer_type first, because a wrong typed getter
 * ends the process, except get_i420, which answers with an empty view.
 */
#include "livekit_ffi/video_frame_buffer.h"

#include <api/video/i420_buffer.h>
#include <api/video/nv12_buffer.h>
#include <rtc_base/checks.h>
#include <api/make_ref_counted.h>

namespace livekit_ffi {

namespace {

using Type = webrtc::VideoFrameBuffer::Type;

// Copies the reference, so the view keeps the pixels alive after the wrapper it came from is gone.
// Nothing is checked here: the view's accessors cast statically, so the caller must already know
// the buffer's type.
template <class View>
std::unique_ptr<View> view(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer) {
  return std::make_unique<View>(buffer);
}

}  // namespace

// Maps by name rather than by cast, since the engine's codes are their own numbering: NV12 is 8
// and 7 is unused. The buffer must not be null.
VideoFrameBufferType VideoFrameBuffer::buffer_type() const {
  switch (buffer_->type()) {
    case Type::kNative: return VideoFrameBufferType::Native;
    case Type::kI420: return VideoFrameBufferType::I420;
    case Type::kI420A: return VideoFrameBufferType::I420A;
    case Type::kI422: return VideoFrameBufferType::I422;
    case Type::kI444: return VideoFrameBufferType::I444;
    case Type::kI010: return VideoFrameBufferType::I010;
    case Type::kI210: return VideoFrameBufferType::I210;
    case Type::kNV12: return VideoFrameBufferType::NV12;
  }
  RTC_CHECK_NOTREACHED();
}

std::unique_ptr<I420Buffer> VideoFrameBuffer::to_i420() const {
  // A buffer that is already I420 comes back as itself, so the result may share pixels with this
  // wrapper.
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> converted = buffer_->ToI420();
  if (!converted) {
    // A buffer with nothing to convert (pre-encoded) stands for a black picture of its size.
    auto black = webrtc::I420Buffer::Create(buffer_->width(), buffer_->height());
    // Create leaves the planes unset, so they are filled before anyone reads them.
    webrtc::I420Buffer::SetBlack(black.get());
    converted = black;
  }
  return view<I420Buffer>(converted);
}

std::unique_ptr<I420Buffer> VideoFrameBuffer::get_i420() const {
  // The empty view answers only is_null and rtc_buffer usefully; its size and plane accessors
  // dereference the missing buffer.
  if (buffer_->type() != Type::kI420) return std::make_unique<I420Buffer>(nullptr);
  return view<I420Buffer>(buffer_);
}

std::unique_ptr<I420ABuffer> VideoFrameBuffer::get_i420a() const {
  // The check guards the static cast behind the plane accessors, which would otherwise read an
  // unrelated object.
  RTC_CHECK(buffer_->type() == Type::kI420A);
  return view<I420ABuffer>(buffer_);
}

std::unique_ptr<I422Buffer> VideoFrameBuffer::get_i422() const {
  RTC_CHECK(buffer_->type() == Type::kI422);
  return view<I422Buffer>(buffer_);
}

std::unique_ptr<I444Buffer> VideoFrameBuffer::get_i444() const {
  RTC_CHECK(buffer_->type() == Type::kI444);
  return view<I444Buffer>(buffer_);
}

std::unique_ptr<I010Buffer> VideoFrameBuffer::get_i010() const {
  RTC_CHECK(buffer_->type() == Type::kI010);
  return view<I010Buffer>(buffer_);
}

std::unique_ptr<NV12Buffer> VideoFrameBuffer::get_nv12() const {
  RTC_CHECK(buffer_->type() == Type::kNV12);
  return view<NV12Buffer>(buffer_);
}

// The library does the rounding: an I420 picture 5 wide has chroma rows of 3, while I444 chroma is
// as wide as the picture.
uint32_t PlanarYuvBuffer::chroma_width() const { return static_cast<uint32_t>(planar().ChromaWidth()); }
uint32_t PlanarYuvBuffer::chroma_height() const { return static_cast<uint32_t>(planar().ChromaHeight()); }

// The crop is the whole picture, so the aspect ratio is not kept: 1280x720 scaled to 640x640 is
// squeezed sideways.
std::unique_ptr<I420Buffer> I420Buffer::scale(int32_t scaled_width, int32_t scaled_height) const {
  auto scaled = buffer_->CropAndScale(0, 0, buffer_->width(), buffer_->height(), scaled_width, scaled_height);
  return view<I420Buffer>(scaled);
}

std::unique_ptr<I420Buffer> copy_i420_buffer(const I420Buffer& buffer) {
  // A deep copy, so writing to the result leaves the source as it was. The argument must hold an
  // I420 buffer, as GetI420's result is dereferenced.
  return view<I420Buffer>(webrtc::I420Buffer::Copy(*buffer.rtc_buffer()->GetI420()));
}

// Strides are bytes per row and must cover the plane: width 5 needs at least 5 for Y and 3 for
// each of U and V.
std::unique_ptr<I420Buffer> new_i420_buffer(int32_t width, int32_t height, int32_t stride_y, int32_t stride_u,
                                            int32_t stride_v) {
  auto buffer = webrtc::I420Buffer::Create(width, height, stride_y, stride_u, stride_v);
  webrtc::I420Buffer::SetBlack(buffer.get());
  return view<I420Buffer>(buffer);
}

// Skips the black fill, so the caller must write every pixel before the buffer is read.
std::unique_ptr<I420Buffer> new_i420_buffer_unfilled(int32_t width, int32_t height, int32_t stride_y,
                                                     int32_t stride_u, int32_t stride_v) {
  return view<I420Buffer>(webrtc::I420Buffer::Create(width, height, stride_y, stride_u, stride_v));
}

// U and V share one interleaved plane, so stride_uv counts both: width 5 has 3 chroma pairs and
// needs at least 6 bytes.
std::unique_ptr<NV12Buffer> new_nv12_buffer(int32_t width, int32_t height, int32_t stride_y, int32_t stride_uv) {
  return view<NV12Buffer>(webrtc::NV12Buffer::Create(width, height, stride_y, stride_uv));
}

}  // namespace livekit_ffi
