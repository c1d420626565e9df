// Received pictures turned upright and converted once; plane turns; scaling into caller planes.
#include <gtest/gtest.h>

#include <api/video/nv12_buffer.h>

#include <thread>
#include <vector>

#include "picture_test_support.h"
#include "pictures/picture_conversion.h"

namespace {

using namespace zorv_call;
using namespace picture_test;

// Row in the high four bits, column in the low four: column 2 of row 1 gives 0x12. Values are
// unique up to 16 x 16 and wrap beyond that.
uint8_t code(uint32_t c, uint32_t r) { return static_cast<uint8_t>(r * 16 + c); }

TEST(VideoPicture, DisplayedSizeFollowsTheRotation) {
  for (uint16_t rotation : {0, 90, 180, 270}) {
    auto picture = VideoPicture::from_frame(as_received(*grey(640, 480)), rotation);
    // True for 90 and 270, the turns that swap width and height.
    const bool quarter = rotation % 180 == 90;
    EXPECT_EQ(picture->width, quarter ? 480u : 640u) << rotation;
    EXPECT_EQ(picture->height, quarter ? 640u : 480u) << rotation;
    EXPECT_EQ(picture->converted->width(), 2u);  // placeholder until read
  }
}

TEST(ToI420, RotationsTurnThePictureUpright) {
  // 4 x 2 luma: byte = row * 16 + column.
  struct Case {
    uint16_t rotation;
    uint32_t w, h;
    std::vector<uint8_t> luma;  // rows of the result
  };
  const std::vector<Case> cases = {
      {0, 4, 2, {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13}},
      // 90: the top row is the source's left column read from bottom to top.
      {90, 2, 4, {0x10, 0x00, 0x11, 0x01, 0x12, 0x02, 0x13, 0x03}},
      {180, 4, 2, {0x13, 0x12, 0x11, 0x10, 0x03, 0x02, 0x01, 0x00}},
      // 270: the top row is the source's right column read from top to bottom.
      {270, 2, 4, {0x03, 0x13, 0x02, 0x12, 0x01, 0x11, 0x00, 0x10}},
  };
  for (const auto& c : cases) {
    auto picture = VideoPicture::from_frame(as_received(*i420_of(4, 2, code, code, code)), c.rotation);
    auto converted = to_i420(picture);
    ASSERT_EQ(converted->width(), c.w) << c.rotation;
    ASSERT_EQ(converted->height(), c.h) << c.rotation;
    std::vector<uint8_t> luma;
    // Copies row by row, `w` bytes from each stride, so that padding at the end of a row cannot
    // enter the comparison.
    for (uint32_t r = 0; r < c.h; ++r)
      luma.insert(luma.end(), converted->data_y() + r * converted->stride_y(),
                  converted->data_y() + r * converted->stride_y() + c.w);
    EXPECT_EQ(luma, c.luma) << c.rotation;
  }
}

TEST(ToI420, OddSizesTurnTheirChromaToo) {
  // Chroma sizes round up: 5 x 3 luma has 3 x 2 chroma, and the turned 3 x 5 picture has 2 x 3.
  auto picture = VideoPicture::from_frame(as_received(*i420_of(5, 3, code, code, code)), 90);
  auto converted = to_i420(picture);
  EXPECT_EQ(converted->width(), 3u);
  EXPECT_EQ(converted->height(), 5u);
  EXPECT_EQ(converted->chroma_width(), 2u);
  EXPECT_EQ(converted->chroma_height(), 3u);
  // Chroma 3 x 2 turned: top row is the left column from the bottom up.
  EXPECT_EQ(converted->data_u()[0], code(0, 1));
  EXPECT_EQ(converted->data_u()[1], code(0, 0));
  // The bottom right chroma byte. A quarter turn puts source row 0 into the last column, so row 2,
  // column 1 comes from source column 2, row 0.
  EXPECT_EQ(converted->data_u()[2 * converted->stride_u() + 1], code(2, 0));
}

TEST(ToI420, ConvertsOnceAnyBufferKind) {
  // NV12 keeps U and V interleaved in one plane: 6 x 4 luma is 24 bytes, and 3 x 2 chroma pairs
  // are 12 bytes.
  auto nv12 = webrtc::NV12Buffer::Create(6, 4);
  std::fill(nv12->MutableDataY(), nv12->MutableDataY() + 24, 77);
  std::fill(nv12->MutableDataUV(), nv12->MutableDataUV() + 12, 128);
  auto picture = VideoPicture::from_frame(std::make_unique<livekit_ffi::VideoFrameBuffer>(nv12), 0);
  const livekit_ffi::I420Buffer* first;
  {
    auto converted = to_i420(picture);
    first = &*converted;
    EXPECT_EQ(converted->width(), 6u);
    // The last of the 24 luma bytes: 23 % 6 = 5 is the column, 3 the row.
    EXPECT_EQ(converted->data_y()[23 % 6 + 3 * converted->stride_y()], 77);
  }
  EXPECT_FALSE(picture->source);
  auto again = to_i420(picture);
  // The first handle ended with its block, so the same address here means that the picture itself
  // keeps the converted buffer.
  EXPECT_EQ(&*again, first);
}

TEST(ToI420, ReadersAtOnceShareOneConversion) {
  auto picture = VideoPicture::from_frame(as_received(*i420_of(64, 48, code, code, code)), 90);
  // One slot per thread, sized before the threads start: no two write the same element and the
  // vector never reallocates, so no lock is needed. The slots are compared only after the joins.
  std::vector<const livekit_ffi::I420Buffer*> seen(8);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < seen.size(); ++i)
    readers.emplace_back([&, i] {
      auto converted = to_i420(picture);
      seen[i] = &*converted;
      EXPECT_EQ(converted->width(), 48u);
    });
  for (auto& reader : readers) reader.join();
  for (auto* buffer : seen) EXPECT_EQ(buffer, seen[0]);
}

TEST(ToI420, APreviewNeedsNoConversion) {
  auto buffer = grey(8, 6, 50);
  // Taken before the move, since `buffer` is empty afterwards. The same address at the end shows
  // that the pixels were not copied.
  const auto* raw = buffer->rtc_buffer().get();
  auto picture = VideoPicture::preview_frame(std::move(buffer));
  EXPECT_EQ(picture->width, 8u);
  EXPECT_EQ(to_i420(picture)->rtc_buffer().get(), raw);
}

TEST(RotatePlane, NeverReadsOrWritesOutside) {
  std::vector<uint8_t> source = {1, 2, 3, 4, 5, 6};  // 3 x 2, but only 5 bytes given below
  std::vector<uint8_t> destination(6, 0);
  // With a stride of 3, row 1 would need bytes 3 to 5, but the span ends after byte 4. Row 0 goes
  // to column 3 - 1 - 1 = 1 of the two columns, that is to bytes 1, 3 and 5.
  rotate_plane(std::span(source).first(5), 3, 3, 2, destination, 2, 90);
  // Row 1 does not fit: only row 0 lands, in column 1.
  EXPECT_EQ(destination, (std::vector<uint8_t>{0, 1, 0, 2, 0, 3}));
  std::vector<uint8_t> small(3, 0);
  // The full turn would be 6 5 4 over 3 2 1; three bytes hold the first row only.
  rotate_plane(source, 3, 3, 2, small, 2, 180);  // bytes beyond the destination are dropped
  EXPECT_EQ(small, (std::vector<uint8_t>{6, 5, 4}));
  std::vector<uint8_t> untouched(6, 9);
  // 45 is no quarter turn, so the destination must keep its nines.
  rotate_plane(source, 3, 3, 2, untouched, 3, 45);
  EXPECT_EQ(untouched, std::vector<uint8_t>(6, 9));
}

TEST(RotatePlane, WholePlanesMatchTheTurnByIndex) {
  // Strides wider than the rows, here and in `dstride`, make a mix-up of width and stride show.
  // The odd sizes leave a remainder for code that works in blocks.
  const uint32_t w = 37, h = 23, stride = 40;
  std::vector<uint8_t> source(stride * h);
  // 31 is odd, so the values repeat only after 256 bytes and neighbours differ; a byte that lands
  // one place off is noticed.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 31 + 7);
  for (uint16_t rotation : {90, 180, 270}) {
    const bool quarter = rotation != 180;
    const uint32_t dw = quarter ? h : w, dh = quarter ? w : h, dstride = dw + 3;
    std::vector<uint8_t> turned(dstride * dh, 0);
    rotate_plane(source, stride, w, h, turned, dstride, rotation);
    for (uint32_t i = 0; i < h; ++i)
      for (uint32_t j = 0; j < w; ++j) {
        // Where source row i, column j must land. The source's top left byte goes to row 0, column
        // 22 at 90, to row 22, column 36 at 180, and to row 36, column 0 at 270.
        const uint32_t r = rotation == 90 ? j : rotation == 180 ? h - 1 - i : w - 1 - j;
        const uint32_t c = rotation == 90 ? h - 1 - i : rotation == 180 ? w - 1 - j : i;
        ASSERT_EQ(turned[r * dstride + c], source[i * stride + j]) << rotation << " at " << i << "," << j;
      }
  }
}

TEST(ScaleI420Into, RefusesPlanesThatAreTooSmallAndLeavesThemAlone) {
  auto source = grey(64, 48, 90);
  // The chroma sizes are the halves rounded up: 33 gives 17 and 21 gives 11.
  const uint32_t w = 33, h = 21, cw = 17, ch = 11;
  struct Case {
    const char* what;
    uint32_t width, height, y_stride;
    size_t y_size, u_size, v_size;
    uint32_t u_stride;
    bool ok;
  };
  // The smallest sizes that fit: the last row needs only its width, not a whole stride. Y takes 20
  // * 40 + 33 = 833 bytes, and a chroma plane 10 * 17 + 17 = 187.
  const size_t y_full = (h - 1) * 40 + w, c_full = (ch - 1) * cw + cw;
  const std::vector<Case> cases = {
      {"fits", w, h, 40, y_full, c_full, c_full, cw, true},
      {"width 0", 0, h, 40, y_full, c_full, c_full, cw, false},
      {"height 0", w, 0, 40, y_full, c_full, c_full, cw, false},
      {"width beyond the Y stride", 41, h, 40, 41 * 21, c_full, c_full, 21, false},
      {"Y plane one short", w, h, 40, y_full - 1, c_full, c_full, cw, false},
      {"U plane one short", w, h, 40, y_full, c_full - 1, c_full, cw, false},
      {"V plane one short", w, h, 40, y_full, c_full, c_full - 1, cw, false},
      {"U stride below the chroma width", w, h, 40, y_full, c_full, c_full, cw - 1, false},
  };
  for (const auto& c : cases) {
    // 7 is neither the grey luma 90 nor the chroma 128, so a write into a refused plane shows.
    std::vector<uint8_t> y(c.y_size, 7), u(c.u_size, 7), v(c.v_size, 7);
    const bool ok = scale_i420_into(*source, {y, c.y_stride}, {u, c.u_stride}, {v, cw}, c.width, c.height);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (ok) {
      EXPECT_EQ(y[0], 90) << c.what;
      EXPECT_EQ(u[0], 128) << c.what;
    } else {
      // Y must be untouched even when only the V plane is short, so the sizes of the three planes
      // have to be checked before the first write.
      EXPECT_EQ(y, std::vector<uint8_t>(c.y_size, 7)) << c.what;
      EXPECT_EQ(u, std::vector<uint8_t>(c.u_size, 7)) << c.what;
    }
  }
}

}  // namespace
