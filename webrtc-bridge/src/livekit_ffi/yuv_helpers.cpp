/*
 * Exposes libyuv's scaling and pixel format conversions with a result type in place of bare status
 * codes. Each function passes its pointers and strides straight through and hands the returned
 * code to check. Nothing is allocated for pixels: the caller owns all planes and must size them
 * for the given strides and dimensions.
 */
#include "livekit_ffi/yuv_helpers.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/scale.h>

namespace livekit_ffi {

std::string libyuv_error_text(int code) { return "libyuv error: " + std::to_string(code); }

namespace {

// libyuv returns 0 for success; any other code becomes an error text, so -1 gives "libyuv error:
// -1".
YuvResult check(int code) {
  if (code == 0) return {};
  return std::unexpected(libyuv_error_text(code));
}

}  // namespace

// The box filter averages source pixels when shrinking, which avoids the shimmer of picking single
// ones. Source and destination sizes are independent, so the aspect ratio is the caller's concern.
YuvResult i420_scale(const uint8_t* src_y, int32_t src_stride_y, const uint8_t* src_u, int32_t src_stride_u,
                     const uint8_t* src_v, int32_t src_stride_v, int32_t src_width, int32_t src_height,
                     uint8_t* dst_y, int32_t dst_stride_y, uint8_t* dst_u, int32_t dst_stride_u, uint8_t* dst_v,
                     int32_t dst_stride_v, int32_t dst_width, int32_t dst_height) {
  return check(libyuv::I420Scale(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, src_width,
                                 src_height, dst_y, dst_stride_y, dst_u, dst_stride_u, dst_v, dst_stride_v,
                                 dst_width, dst_height, libyuv::kFilterBox));
}

// Y is copied as it is, while U and V are interleaved into one plane, whose rows need two bytes
// per chroma sample pair.
YuvResult i420_to_nv12(const uint8_t* src_y, int32_t src_stride_y, const uint8_t* src_u, int32_t src_stride_u,
                       const uint8_t* src_v, int32_t src_stride_v, uint8_t* dst_y, int32_t dst_stride_y,
                       uint8_t* dst_uv, int32_t dst_stride_uv, int32_t width, int32_t height) {
  return check(libyuv::I420ToNV12(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_y,
                                  dst_stride_y, dst_uv, dst_stride_uv, width, height));
}

// libyuv names the format by its little-endian word, so ARGB lies in memory as B, G, R, A.
YuvResult argb_to_i420(const uint8_t* src_argb, int32_t src_stride_argb, uint8_t* dst_y, int32_t dst_stride_y,
                       uint8_t* dst_u, int32_t dst_stride_u, uint8_t* dst_v, int32_t dst_stride_v, int32_t width,
                       int32_t height) {
  return check(libyuv::ARGBToI420(src_argb, src_stride_argb, dst_y, dst_stride_y, dst_u, dst_stride_u, dst_v,
                                  dst_stride_v, width, height));
}

// The packed conversions differ only in the libyuv function called, so one body serves them. The
// stride is in bytes: a row of 640 pixels needs at least 2560 for the four-byte formats and 1920
// for RGB24.
#define ZORV_I420_TO_PACKED_BODY(name, libyuv_fn)                                                            \
  YuvResult name(const uint8_t* src_y, int32_t src_stride_y, const uint8_t* src_u, int32_t src_stride_u,  \
                 const uint8_t* src_v, int32_t src_stride_v, uint8_t* dst, int32_t dst_stride, int32_t width, \
                 int32_t height) {                                                                           \
    return check(libyuv::libyuv_fn(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst,     \
                                   dst_stride, width, height));                                              \
  }
// The names follow libyuv's word order, not byte order: i420_to_abgr writes R, G, B, A in memory,
// and i420_to_rgb24 writes B, G, R.
ZORV_I420_TO_PACKED_BODY(i420_to_argb, I420ToARGB)
ZORV_I420_TO_PACKED_BODY(i420_to_bgra, I420ToBGRA)
ZORV_I420_TO_PACKED_BODY(i420_to_abgr, I420ToABGR)
ZORV_I420_TO_PACKED_BODY(i420_to_rgba, I420ToRGBA)
ZORV_I420_TO_PACKED_BODY(i420_to_rgb24, I420ToRGB24)
#undef ZORV_I420_TO_PACKED_BODY

}  // namespace livekit_ffi
