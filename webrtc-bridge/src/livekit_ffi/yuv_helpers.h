#pragma once
// libyuv entries on memory the caller owns. Each calls one libyuv function with its arguments
// unchanged; a non-zero libyuv result becomes the error text "libyuv error: <code>".
#include <cstdint>
#include <expected>
#include <string>

namespace livekit_ffi {

using YuvResult = std::expected<void, std::string>;

// Box-filter scaling.
YuvResult i420_scale(const uint8_t* src_y, int32_t src_stride_y, const uint8_t* src_u, int32_t src_stride_u,
                     const uint8_t* src_v, int32_t src_stride_v, int32_t src_width, int32_t src_height,
                     uint8_t* dst_y, int32_t dst_stride_y, uint8_t* dst_u, int32_t dst_stride_u, uint8_t* dst_v,
                     int32_t dst_stride_v, int32_t dst_width, int32_t dst_height);

YuvResult i420_to_nv12(const uint8_t* src_y, int32_t src_stride_y, const uint8_t* src_u, int32_t src_stride_u,
                       const uint8_t* src_v, int32_t src_stride_v, uint8_t* dst_y, int32_t dst_stride_y,
                       uint8_t* dst_uv, int32_t dst_stride_uv, int32_t width, int32_t height);

// Packed 32-bit pixels (B, G, R, A in memory, libyuv's "ARGB") to I420, BT.601 studio range.
YuvResult argb_to_i420(const uint8_t* src_argb, int32_t src_stride_argb, uint8_t* dst_y, int32_t dst_stride_y,
                       uint8_t* dst_u, int32_t dst_stride_u, uint8_t* dst_v, int32_t dst_stride_v, int32_t width,
                       int32_t height);

// I420 to packed RGB. Names give the byte order in memory as libyuv names it (libyuv's "ARGB"
// is B, G, R, A in memory on a little-endian machine); RGB24 is three bytes B, G, R.
#define ZORV_I420_TO_PACKED(name)                                                                           \
  YuvResult name(const uint8_t* src_y, int32_t src_stride_y, const uint8_t* src_u, int32_t src_stride_u, \
                 const uint8_t* src_v, int32_t src_stride_v, uint8_t* dst, int32_t dst_stride, int32_t width, \
                 int32_t height)
ZORV_I420_TO_PACKED(i420_to_argb);
ZORV_I420_TO_PACKED(i420_to_bgra);
ZORV_I420_TO_PACKED(i420_to_abgr);
ZORV_I420_TO_PACKED(i420_to_rgba);
ZORV_I420_TO_PACKED(i420_to_rgb24);
#undef ZORV_I420_TO_PACKED

// The error text of a libyuv result code.
std::string libyuv_error_text(int code);

}  // namespace livekit_ffi
