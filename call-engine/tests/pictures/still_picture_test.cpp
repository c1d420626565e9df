// Still pictures of remote video: sizes in both forms, the raw record's layout, decodable JPEG
// files, pictures turned upright, and pictures too small to make anything of.
#include <gtest/gtest.h>

#include <cstring>

#include "picture_test_support.h"
#include "pictures/still_picture.h"
#include "zorv_platform/camera/jpeg_codec.h"

namespace {

using namespace zorv_call;
using namespace picture_test;

// Generated I420 frames become a VideoPicture and pass through make_still_picture, whose last
// argument picks the raw record (true) or JPEG (false). Raw results are checked by byte offset,
// JPEGs by decoding them again. The tests hold both forms to the same rules: fit the given box,
// keep the proportions, never enlarge, and give even sides of at least 2.
struct Size {
  uint32_t w, h;
  bool operator==(const Size&) const = default;
};

Size raw_size(const std::vector<uint8_t>& bytes) {
  // Width and height sit at bytes 4 and 8, so the record must have its full 12-byte head. memcpy
  // reads them in the machine's byte order, which has to be little-endian.
  uint32_t w, h;
  std::memcpy(&w, bytes.data() + 4, 4);
  std::memcpy(&h, bytes.data() + 8, 4);
  return {w, h};
}

std::shared_ptr<VideoPicture> picture_of(uint32_t w, uint32_t h, uint16_t rotation = 0) {
  return VideoPicture::from_frame(as_received(*grey(w, h, 100)), rotation);
}

TEST(StillPicture, SizesInBothForms) {
  struct Case {
    uint32_t pw, ph, ww, wh;
    Size out;
  };
  // 1280 x 720 in a 320 box is scaled by a quarter to 320 x 180. 641 x 481 is not enlarged, only
  // cut to even sides. 30000 x 100 scaled by a hundredth would be 1 high and is raised to 2.
  const std::vector<Case> cases = {
      {1280, 720, 320, 320, {320, 180}}, {640, 480, 1920, 1080, {640, 480}}, {641, 481, 4000, 4000, {640, 480}},
      {1920, 1080, 0, 0, {2, 2}},        {30000, 100, 300, 300, {300, 2}},   {3000, 100, 300, 300, {300, 10}},
      {1280, 720, 1, 720, {2, 2}},
  };
  for (const auto& c : cases) {
    auto raw = make_still_picture(picture_of(c.pw, c.ph), c.ww, c.wh, true);
    ASSERT_TRUE(raw && raw->bytes) << c.pw << "x" << c.ph;
    EXPECT_EQ(raw_size(*raw->bytes), c.out) << c.pw << "x" << c.ph;
    EXPECT_EQ(raw->bytes->size(), 12 + c.out.w * c.out.h + 2 * (c.out.w / 2) * (c.out.h / 2));
    // libyuv's box filter sums rows in 16 bits: more than 256 rows into one lose the level.
    if (c.ph / c.out.h <= 256) {
      // Byte 12 is the first luma sample. The check is left out where 1080 or 720 rows shrink to
      // 2, which is 540 or 360 rows into one.
      EXPECT_NEAR((*raw->bytes)[12], 100, 1) << c.pw << "x" << c.ph;
    }

    auto jpeg = make_still_picture(picture_of(c.pw, c.ph), c.ww, c.wh, false);
    ASSERT_TRUE(jpeg && jpeg->bytes) << c.pw << "x" << c.ph;
    auto decoded = zorv_platform::camera::decode_jpeg_rgb(*jpeg->bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ((Size{decoded->width, decoded->height}), c.out) << c.pw << "x" << c.ph;
    EXPECT_GT(jpeg->took.count(), 0);
  }
}

TEST(StillPicture, RawRecordLayout) {
  auto still = make_still_picture(picture_of(1280, 720), 320, 320, true).value();
  ASSERT_TRUE(still.bytes);
  ASSERT_EQ(still.bytes->size(), 86'412u);
  const std::vector<uint8_t> head(still.bytes->begin(), still.bytes->begin() + 12);
  // After four tag bytes come 320 (0x140) and 180 (0xB4), lowest byte first.
  EXPECT_EQ(head, (std::vector<uint8_t>{0x49, 0x34, 0x32, 0x30, 0x40, 0x01, 0x00, 0x00, 0xB4, 0x00, 0x00, 0x00}));
}

TEST(StillPicture, AnEqualSizePictureIsCopiedPlaneByPlane) {
  // Rows are 7 apart and only 6 wide, so each luma value occurs once and a shifted or swapped
  // sample shows.
  auto code = [](uint32_t c, uint32_t r) { return uint8_t(r * 7 + c); };
  auto chroma = [](uint32_t c, uint32_t r) { return uint8_t(200 - r - c); };
  auto picture = VideoPicture::from_frame(as_received(*i420_of(6, 4, code, chroma, chroma)), 0);
  auto still = make_still_picture(picture, 100, 100, true).value();
  ASSERT_TRUE(still.bytes);
  const auto& b = *still.bytes;
  ASSERT_EQ(b.size(), 12u + 24 + 6 + 6);
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t c = 0; c < 6; ++c) EXPECT_EQ(b[12 + r * 6 + c], code(c, r));
  // The last sample of each 3 x 2 chroma plane: the first plane starts at 36, after 24 luma bytes,
  // the second at 42.
  EXPECT_EQ(b[12 + 24 + 3 + 2], chroma(2, 1));
  EXPECT_EQ(b[12 + 30 + 5], chroma(2, 1));
}

TEST(StillPicture, ATurnedCameraComesUpright) {
  auto raw = make_still_picture(picture_of(640, 480, 90), 2000, 2000, true).value();
  EXPECT_EQ(raw_size(*raw.bytes), (Size{480, 640}));
  // The turn comes before the fit: 640 x 480 becomes 480 x 640, then half of that fills 240 x 320.
  auto jpeg = make_still_picture(picture_of(640, 480, 270), 240, 320, false).value();
  auto decoded = zorv_platform::camera::decode_jpeg_rgb(*jpeg.bytes).value();
  EXPECT_EQ((Size{decoded.width, decoded.height}), (Size{240, 320}));
}

TEST(StillPicture, PicturesBelowTwoByTwoGiveNoBytes) {
  for (auto [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 720}, {720, 1}, {1, 1}}) {
    for (bool raw : {true, false}) {
      auto still = make_still_picture(picture_of(w, h), 320, 320, raw);
      // The call itself succeeds and only the bytes are absent. The source's size decides this: a
      // box of 0 x 0 still gives a 2 x 2 picture.
      ASSERT_TRUE(still);
      EXPECT_FALSE(still->bytes) << w << "x" << h;
    }
  }
}

}  // namespace
