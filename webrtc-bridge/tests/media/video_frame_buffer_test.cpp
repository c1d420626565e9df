// Frame buffers and the libyuv entries against pictures whose converted values are known.
#include <api/make_ref_counted.h>
#include <api/video/i420_buffer.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "livekit_ffi/video_frame_buffer.h"
#include "livekit_ffi/yuv_helpers.h"

namespace {

using namespace livekit_ffi;

// Writes only the visible width of each row and leaves the padding up to the stride alone.
void fill(uint8_t* plane, int stride, int width, int height, uint8_t value) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) plane[y * stride + x] = value;
}

// The buffer starts unfilled, so all three planes are written here. Chroma sizes round up: a width
// of 5 needs 3 chroma samples per row.
std::unique_ptr<I420Buffer> solid(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
  auto buffer = new_i420_buffer_unfilled(width, height, width, (width + 1) / 2, (width + 1) / 2);
  fill(buffer->mutable_data_y(), buffer->stride_y(), width, height, y);
  fill(buffer->mutable_data_u(), buffer->stride_u(), buffer->chroma_width(), buffer->chroma_height(), u);
  fill(buffer->mutable_data_v(), buffer->stride_v(), buffer->chroma_width(), buffer->chroma_height(), v);
  return buffer;
}

struct Rgb {
  int r, g, b;
};

struct Picture {
  const char* name;
  uint8_t y, u, v;
  Rgb rgb;  // BT.601, limited range
};

// Colour bars as a BT.601 encoder writes them.
const Picture kPictures[] = {
    {"white", 235, 128, 128, {255, 255, 255}}, {"black", 16, 128, 128, {0, 0, 0}},
    {"red", 81, 90, 240, {255, 0, 0}},         {"green", 145, 54, 34, {0, 255, 0}},
    {"blue", 41, 240, 110, {0, 0, 255}},       {"grey", 126, 128, 128, {128, 128, 128}},
};

using Convert = YuvResult (*)(const uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t, uint8_t*,
                              int32_t, int32_t, int32_t);

// One converter with the place of each channel in its output, so a single loop can check every
// byte order.
struct Layout {
  const char* name;
  Convert convert;
  int bytes;
  int r, g, b, a;  // byte offsets in one pixel; a < 0 when none
};

// libyuv names its 32-bit formats by the word, low byte last, so argb lies in memory as B, G, R,
// A: red at offset 2, alpha at 3.
const Layout kLayouts[] = {
    {"argb", i420_to_argb, 4, 2, 1, 0, 3}, {"bgra", i420_to_bgra, 4, 1, 2, 3, 0},
    {"abgr", i420_to_abgr, 4, 0, 1, 2, 3}, {"rgba", i420_to_rgba, 4, 3, 2, 1, 0},
    {"rgb24", i420_to_rgb24, 3, 2, 1, 0, -1},
};

TEST(VideoFrameBuffer, PackedRgbOfKnownColoursInEveryByteOrder) {
  constexpr int kW = 6, kH = 4;
  for (const auto& picture : kPictures) {
    auto buffer = solid(kW, kH, picture.y, picture.u, picture.v);
    for (const auto& layout : kLayouts) {
      SCOPED_TRACE(std::string(picture.name) + " " + layout.name);
      // The prefill of 0x55 (85) is far from the 0, 128 and 255 expected below, so a byte the
      // converter leaves unwritten fails the check.
      std::vector<uint8_t> out(kW * kH * layout.bytes, 0x55);
      auto result = layout.convert(buffer->data_y(), buffer->stride_y(), buffer->data_u(), buffer->stride_u(),
                                   buffer->data_v(), buffer->stride_v(), out.data(), kW * layout.bytes, kW, kH);
      ASSERT_TRUE(result) << result.error();
      for (int i = 0; i < kW * kH; ++i) {
        const uint8_t* px = &out[i * layout.bytes];
        // The tolerance covers rounding in the conversion. For red, 1.164 * (81 - 16) + 1.596 *
        // (240 - 128) is about 254.4, not exactly 255.
        EXPECT_NEAR(px[layout.r], picture.rgb.r, 4);
        EXPECT_NEAR(px[layout.g], picture.rgb.g, 4);
        EXPECT_NEAR(px[layout.b], picture.rgb.b, 4);
        if (layout.a >= 0) {
          EXPECT_EQ(px[layout.a], 255);
        }
      }
    }
  }
}

TEST(VideoFrameBuffer, NewBufferIsBlackAndUnfilledHasTheAskedLayout) {
  // The strides of 8 and 4 are wider than the 5 luma and 3 chroma samples in a row, so mixing up
  // stride and width would show.
  auto buffer = new_i420_buffer(5, 3, 8, 4, 4);
  EXPECT_EQ(buffer->buffer_type(), VideoFrameBufferType::I420);
  EXPECT_EQ(buffer->width(), 5u);
  EXPECT_EQ(buffer->height(), 3u);
  EXPECT_EQ(buffer->stride_y(), 8u);
  EXPECT_EQ(buffer->stride_u(), 4u);
  EXPECT_EQ(buffer->chroma_width(), 3u);
  EXPECT_EQ(buffer->chroma_height(), 2u);
  // Black here is Y 0 with both chroma planes at the neutral 128; zeroed chroma would give a
  // colour.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(buffer->data_y()[y * 8 + x], 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(buffer->data_u()[y * 4 + x], 128);
      EXPECT_EQ(buffer->data_v()[y * 4 + x], 128);
    }
}

// A 4x4 picture of 2x2 blocks, scaled by half with the box filter, gives the block values.
TEST(VideoFrameBuffer, ScaleAveragesBlocks) {
  auto buffer = new_i420_buffer_unfilled(4, 4, 4, 2, 2);
  const uint8_t blocks[2][2] = {{10, 200}, {90, 250}};
  // Halving the coordinates picks the block: the pixel at x 3, y 1 takes blocks[0][1], which is
  // 200.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) buffer->mutable_data_y()[y * 4 + x] = blocks[y / 2][x / 2];
  fill(buffer->mutable_data_u(), 2, 2, 2, 100);
  fill(buffer->mutable_data_v(), 2, 2, 2, 150);

  auto scaled = buffer->scale(2, 2);
  ASSERT_EQ(scaled->width(), 2u);
  ASSERT_EQ(scaled->height(), 2u);
  // Each output pixel averages four equal values, so the match can be exact.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(scaled->data_y()[y * scaled->stride_y() + x], blocks[y][x]);
  EXPECT_EQ(scaled->data_u()[0], 100);
  EXPECT_EQ(scaled->data_v()[0], 150);

  // The same through the entry on caller-owned memory.
  std::vector<uint8_t> y(4), u(1), v(1);
  // The destination is 2x2, so its luma stride is 2 and each chroma plane is a single byte.
  auto result = i420_scale(buffer->data_y(), 4, buffer->data_u(), 2, buffer->data_v(), 2, 4, 4, y.data(), 2,
                           u.data(), 1, v.data(), 1, 2, 2);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(y, (std::vector<uint8_t>{10, 200, 90, 250}));
  EXPECT_EQ(u[0], 100);
  EXPECT_EQ(v[0], 150);

  // Upscaling keeps a solid picture solid.
  auto up = solid(2, 2, 77, 33, 44)->scale(8, 6);
  EXPECT_EQ(up->width(), 8u);
  // Row 5, column 7 is the last pixel of the 8x6 result, so the scaling has to reach the far
  // corner.
  EXPECT_EQ(up->data_y()[5 * up->stride_y() + 7], 77);
}

TEST(VideoFrameBuffer, CopyIsIndependentOfTheOriginal) {
  auto original = solid(4, 2, 50, 60, 70);
  auto copy = copy_i420_buffer(*original);
  // Changing the original after the copy shows whether the two share memory.
  original->mutable_data_y()[0] = 99;
  EXPECT_EQ(copy->data_y()[0], 50);
  EXPECT_NE(copy->data_y(), original->data_y());
}

TEST(VideoFrameBuffer, Nv12InterleavesAndWrapsBackToI420) {
  constexpr int kW = 5, kH = 3;  // odd sizes: chroma rounds up
  auto source = new_i420_buffer_unfilled(kW, kH, kW, 3, 3);
  // Values run from 0 to 98 in steps of 7, all different, so a misplaced pixel cannot go
  // unnoticed. U and V get separate ranges, 100 to 105 and 200 to 205, which exposes swapped
  // planes.
  for (int i = 0; i < kW * kH; ++i) source->mutable_data_y()[i] = static_cast<uint8_t>(i * 7);
  for (int i = 0; i < 6; ++i) {
    source->mutable_data_u()[i] = static_cast<uint8_t>(100 + i);
    source->mutable_data_v()[i] = static_cast<uint8_t>(200 + i);
  }
  // The chroma stride is 6 because each of the 3 chroma columns stores a U and a V byte.
  auto nv12 = new_nv12_buffer(kW, kH, kW, 6);
  ASSERT_EQ(nv12->buffer_type(), VideoFrameBufferType::NV12);
  EXPECT_EQ(nv12->chroma_width(), 3u);
  EXPECT_EQ(nv12->chroma_height(), 2u);
  auto result = i420_to_nv12(source->data_y(), kW, source->data_u(), 3, source->data_v(), 3, nv12->mutable_data_y(),
                             nv12->stride_y(), nv12->mutable_data_uv(), nv12->stride_uv(), kW, kH);
  ASSERT_TRUE(result) << result.error();
  for (int row = 0; row < 2; ++row)
    for (int x = 0; x < 3; ++x) {
      // U takes the even bytes and V the odd ones: row 1, column 2 puts U 105 at byte 10 and V 205
      // at byte 11.
      EXPECT_EQ(nv12->data_uv()[row * 6 + 2 * x], 100 + row * 3 + x);
      EXPECT_EQ(nv12->data_uv()[row * 6 + 2 * x + 1], 200 + row * 3 + x);
    }

  // The common type reads the NV12 buffer; the library converts it back to the same picture.
  VideoFrameBuffer& common = *nv12;
  // get_i420 does not convert: for another type it returns an object that holds nothing. to_i420
  // does the conversion.
  EXPECT_TRUE(common.get_i420()->is_null());
  auto back = common.to_i420();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) EXPECT_EQ(back->data_y()[y * back->stride_y() + x], source->data_y()[y * kW + x]);
  for (int i = 0; i < 6; ++i) {
    // The source chroma is packed three to a row, but the converted buffer may have another
    // stride, so index 4 is looked up as row 1, column 1.
    EXPECT_EQ(back->data_u()[(i / 3) * back->stride_u() + i % 3], source->data_u()[i]);
    EXPECT_EQ(back->data_v()[(i / 3) * back->stride_v() + i % 3], source->data_v()[i]);
  }
  // The same address shows that get_nv12 gives a view of the existing pixels, not a copy.
  EXPECT_EQ(common.get_nv12()->data_y(), nv12->data_y());
}

TEST(VideoFrameBuffer, LibyuvRefusalsBecomeErrorTexts) {
  // Sized for a 4x4 picture: 16 luma bytes, 4 each of U and V, and 8 interleaved. Each case below
  // spoils one argument and keeps the others valid.
  uint8_t y[16] = {}, u[4] = {}, v[4] = {}, uv[8] = {};
  struct Case {
    const char* name;
    YuvResult result;
  } cases[] = {
      {"height 0", i420_to_nv12(y, 4, u, 2, v, 2, y, 4, uv, 4, 4, 0)},
      {"width 0", i420_to_nv12(y, 4, u, 2, v, 2, y, 4, uv, 4, 0, 4)},
      {"no source U", i420_to_nv12(y, 4, nullptr, 2, v, 2, y, 4, uv, 4, 4, 4)},
      {"no destination UV", i420_to_nv12(y, 4, u, 2, v, 2, y, 4, nullptr, 4, 4, 4)},
      {"destination Y without source Y", i420_to_nv12(nullptr, 4, u, 2, v, 2, y, 4, uv, 4, 4, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    // The text carries libyuv's return code, so a change in its wording breaks this comparison.
    EXPECT_EQ(c.result.error(), "libyuv error: -1");
  }
  EXPECT_FALSE(i420_to_argb(y, 4, u, 2, v, 2, nullptr, 16, 4, 4));
}

// A buffer the library cannot read (as a pre-encoded one is).
class OpaqueBuffer : public webrtc::VideoFrameBuffer {
 public:
  Type type() const override { return Type::kNative; }
  int width() const override { return 6; }
  int height() const override { return 4; }
  // A null result tells the caller that the pixels cannot be converted.
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }
};

TEST(VideoFrameBuffer, UnreadableBufferConvertsToBlackOfItsSize) {
  VideoFrameBuffer wrapped(rtc::make_ref_counted<OpaqueBuffer>());
  EXPECT_EQ(wrapped.buffer_type(), VideoFrameBufferType::Native);
  // The library's null must not reach the caller: a black picture of 6x4 takes its place, so the
  // result can be used without a null check.
  auto black = wrapped.to_i420();
  ASSERT_FALSE(black->is_null());
  EXPECT_EQ(black->width(), 6u);
  EXPECT_EQ(black->height(), 4u);
  EXPECT_EQ(black->data_y()[0], 0);
  EXPECT_EQ(black->data_u()[0], 128);
  EXPECT_TRUE(wrapped.get_i420()->is_null());
}

// Unlike get_i420, which answers a mismatch with an empty object, these typed getters end the
// process, so callers must check buffer_type first.
TEST(VideoFrameBufferDeathTest, TypedViewOfAnotherTypeIsABrokenInvariant) {
  auto i420 = new_i420_buffer(2, 2, 2, 1, 1);
  // The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(i420->get_nv12(), "type\\(\\) == Type::kNV12");
  EXPECT_DEATH(i420->get_i444(), "type\\(\\) == Type::kI444");
}

}  // namespace
