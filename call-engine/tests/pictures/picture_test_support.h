#pragma once
// Pictures with known pixels for the picture tests.
#include <cstdint>
#include <functional>
#include <memory>

#include "livekit_ffi/video_frame_buffer.h"

namespace picture_test {

// An I420 buffer whose Y, U and V bytes come from the given functions of (column, row).
inline std::unique_ptr<livekit_ffi::I420Buffer> i420_of(uint32_t w, uint32_t h,
                                                        const std::function<uint8_t(uint32_t, uint32_t)>& y,
                                                        const std::function<uint8_t(uint32_t, uint32_t)>& u,
                                                        const std::function<uint8_t(uint32_t, uint32_t)>& v) {
  const auto cw = static_cast<int32_t>((w + 1) / 2);
  auto b = livekit_ffi::new_i420_buffer(int32_t(w), int32_t(h), int32_t(w), cw, cw);
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t c = 0; c < w; ++c) b->mutable_data_y()[r * b->stride_y() + c] = y(c, r);
  for (uint32_t r = 0; r < b->chroma_height(); ++r)
    for (uint32_t c = 0; c < b->chroma_width(); ++c) {
      b->mutable_data_u()[r * b->stride_u() + c] = u(c, r);
      b->mutable_data_v()[r * b->stride_v() + c] = v(c, r);
    }
  return b;
}

inline std::unique_ptr<livekit_ffi::I420Buffer> grey(uint32_t w, uint32_t h, uint8_t luma = 128) {
  return i420_of(w, h, [=](uint32_t, uint32_t) { return luma; }, [](uint32_t, uint32_t) { return uint8_t(128); },
                 [](uint32_t, uint32_t) { return uint8_t(128); });
}

// The common buffer type as a received frame carries it.
inline std::unique_ptr<livekit_ffi::VideoFrameBuffer> as_received(const livekit_ffi::I420Buffer& b) {
  return std::make_unique<livekit_ffi::VideoFrameBuffer>(b.rtc_buffer());
}

}  // namespace picture_test
