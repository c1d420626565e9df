/*
 * Gives readers an upright I420 picture and works on its planes. to_i420() converts the decoded
 * source at the first read, with turned() rotating the three planes through rotate_plane(), and
 * later readers get the stored result. A picture has two locks: converted_mutex is taken first and
 * stays held inside the returned ConvertedPicture, while source_mutex covers just the conversion.
 * scale_i420_into() reads an I420 buffer into planes its caller owns.
 */
#include "pictures/picture_conversion.h"

#include <libyuv/rotate.h>

#include "livekit_ffi/yuv_helpers.h"

namespace zorv_call {
namespace {

std::span<const uint8_t> plane(const uint8_t* data, uint32_t stride, uint32_t rows) {
  return {data, size_t(stride) * rows};
}

std::span<uint8_t> plane(uint8_t* data, uint32_t stride, uint32_t rows) { return {data, size_t(stride) * rows}; }

// A quarter turn swaps the sides, and chroma sizes round up: 641 x 480 turned by 90 becomes 480 x
// 641 with chroma planes of 240 x 321.
std::unique_ptr<livekit_ffi::I420Buffer> turned(const livekit_ffi::I420Buffer& in, uint16_t rotation) {
  const uint32_t w = in.width(), h = in.height();
  const bool quarter = rotation == 90 || rotation == 270;
  const uint32_t ow = quarter ? h : w, oh = quarter ? w : h;
  const auto ocw = static_cast<int32_t>((ow + 1) / 2);
  auto out = livekit_ffi::new_i420_buffer(int32_t(ow), int32_t(oh), int32_t(ow), ocw, ocw);
  const uint32_t cw = in.chroma_width(), ch = in.chroma_height();
  rotate_plane(plane(in.data_y(), in.stride_y(), h), in.stride_y(), w, h,
               plane(out->mutable_data_y(), out->stride_y(), out->height()), out->stride_y(), rotation);
  rotate_plane(plane(in.data_u(), in.stride_u(), ch), in.stride_u(), cw, ch,
               plane(out->mutable_data_u(), out->stride_u(), out->chroma_height()), out->stride_u(), rotation);
  rotate_plane(plane(in.data_v(), in.stride_v(), ch), in.stride_v(), cw, ch,
               plane(out->mutable_data_v(), out->stride_v(), out->chroma_height()), out->stride_v(), rotation);
  return out;
}

// Whether `rows` rows of `row_bytes` lie inside a plane of `size` bytes with this stride.
bool inside(size_t size, uint32_t stride, uint64_t rows, uint64_t row_bytes) {
  // The last row needs its own bytes but not the padding after them: 3 rows of 6 bytes at stride 8
  // take 2 * 8 + 6 = 22 bytes. Testing rows for 0 first keeps rows - 1 from wrapping.
  return rows == 0 || row_bytes == 0 || (stride >= row_bytes && (rows - 1) * stride + row_bytes <= size);
}

// Unlike inside(), this needs rows to be at least 1; scale_i420_into() turns zero sizes away
// before it calls.
bool fits(const PlaneOut& p, uint32_t rows, uint32_t row_bytes) {
  return p.stride >= row_bytes && p.bytes.size() >= uint64_t(rows - 1) * p.stride + row_bytes;
}

}  // namespace

ConvertedPicture to_i420(const std::shared_ptr<VideoPicture>& picture) {
  std::unique_lock converted_lock(picture->converted_mutex);
  {
    std::lock_guard source_lock(picture->source_mutex);
    // Moving the source out marks the conversion as done: a later reader finds it empty and goes
    // straight to picture->converted.
    if (auto source = std::move(picture->source)) {
      auto upright = source->to_i420();
      if (picture->rotation != 0) upright = turned(*upright, picture->rotation);
      picture->converted = std::move(upright);
    }
  }
  // The lock travels with the result. A thread that still holds a ConvertedPicture must not call
  // to_i420() on the same picture again, since std::mutex is not recursive.
  return ConvertedPicture(picture, std::move(converted_lock));
}

void rotate_plane(std::span<const uint8_t> source, uint32_t source_stride, uint32_t width, uint32_t height,
                  std::span<uint8_t> destination, uint32_t destination_stride, uint16_t rotation) {
  if (rotation != 90 && rotation != 180 && rotation != 270) return;
  // Whole planes on both sides: libyuv's turn does the same, many times faster.
  const bool quarter = rotation != 180;
  // After a quarter turn the destination has width rows of height bytes, so its check swaps the
  // two.
  if (width > 0 && height > 0 && inside(source.size(), source_stride, height, width) &&
      inside(destination.size(), destination_stride, quarter ? width : height, quarter ? height : width)) {
    libyuv::RotatePlane(source.data(), int(source_stride), destination.data(), int(destination_stride), int(width),
                        int(height), rotation == 90 ? libyuv::kRotate90 : rotation == 180 ? libyuv::kRotate180
                                                                                          : libyuv::kRotate270);
    return;
  }
  for (uint64_t i = 0; i < height && i * source_stride + width <= source.size(); ++i) {
    const uint8_t* row = source.data() + i * source_stride;
    for (uint64_t j = 0; j < width; ++j) {
      uint64_t r, c;
      // In a plane 3 wide and 2 high, the top left byte (i = 0, j = 0) goes to row 0, column 1 at
      // 90 degrees, to row 1, column 2 at 180 and to row 2, column 0 at 270.
      if (rotation == 90) {
        r = j;
        c = height - 1 - i;
      } else if (rotation == 180) {
        r = height - 1 - i;
        c = width - 1 - j;
      } else {
        r = width - 1 - j;
        c = i;
      }
      const uint64_t at = r * destination_stride + c;
      if (at < destination.size()) destination[at] = row[j];
    }
  }
}

bool scale_i420_into(const livekit_ffi::I420Buffer& source, PlaneOut y, PlaneOut u, PlaneOut v, uint32_t width,
                     uint32_t height) {
  if (width == 0 || height == 0 || width > y.stride) return false;
  // Rounds up as I420 chroma does, 5 to 3, without the wrap that width + 1 could have.
  const uint32_t cw = width - width / 2, ch = height - height / 2;
  if (!fits(y, height, width) || !fits(u, ch, cw) || !fits(v, ch, cw)) return false;
  return livekit_ffi::i420_scale(source.data_y(), int32_t(source.stride_y()), source.data_u(),
                                 int32_t(source.stride_u()), source.data_v(), int32_t(source.stride_v()),
                                 int32_t(source.width()), int32_t(source.height()), y.bytes.data(), int32_t(y.stride),
                                 u.bytes.data(), int32_t(u.stride), v.bytes.data(), int32_t(v.stride), int32_t(width),
                                 int32_t(height))
      .has_value();
}

}  // namespace zorv_call
