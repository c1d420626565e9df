// Camera pictures of every readable format become RGB; short pictures are errors.
#include <gtest/gtest.h>

#include "zorv_platform/camera/fake_camera_backend.h"
#include "zorv_platform/camera/picture_decode.h"

namespace {

using namespace zorv_platform::camera;

// Both sides are even, as the shared chroma samples of YUYV and NV12 require. Only the size is
// checked here, 64 * 36 * 3 = 6912 bytes whatever the source format.
TEST(PictureDecode, EveryReadableFormatGivesAWholeRgbPicture) {
  for (auto format : {PixelFormat::Mjpeg, PixelFormat::Yuyv, PixelFormat::Nv12, PixelFormat::Rgb24,
                      PixelFormat::Bgr24, PixelFormat::Grey}) {
    auto rgb = decode_to_rgb(draw_fake_picture(3, {64, 36, 30, format}));
    ASSERT_TRUE(rgb) << pixel_format_name(format) << ": " << rgb.error();
    EXPECT_EQ(rgb->size(), 64u * 36 * 3) << pixel_format_name(format);
  }
}

TEST(PictureDecode, KnownColours) {
  // YUYV grey 128 with neutral chroma is mid grey; BGR bytes swap into RGB order.
  Picture yuyv{.bytes = {126, 128, 126, 128}, .width = 2, .height = 1, .format = PixelFormat::Yuyv};
  // The bytes are Y, U, Y, V for two pixels that share their chroma. Studio range luma starts at
  // 16, so 126 becomes (126 - 16) * 255 / 219, about 128. Chroma of 128 adds no colour, which is
  // why the three channels must be exactly equal.
  auto grey = decode_to_rgb(yuyv).value();
  EXPECT_NEAR(grey[0], 128, 2);
  EXPECT_EQ(grey[0], grey[1]);
  EXPECT_EQ(grey[1], grey[2]);
  Picture bgr{.bytes = {1, 2, 3}, .width = 1, .height = 1, .format = PixelFormat::Bgr24};
  EXPECT_EQ(decode_to_rgb(bgr).value(), (std::vector<uint8_t>{3, 2, 1}));
}

// The JPEG carries its own size, 64x64, while the picture is relabelled as 32x32. Decoded it would
// fill 12288 bytes where the label promises 3072, so the decoder must compare the two and not
// trust the label.
TEST(PictureDecode, AnMjpegPictureLargerThanItsFormatIsRefused) {
  auto big = draw_fake_picture(0, {64, 64, 30, PixelFormat::Mjpeg});
  big.width = 32;
  big.height = 32;
  auto rgb = decode_to_rgb(big);
  ASSERT_FALSE(rgb);
  EXPECT_EQ(rgb.error(), "the JPEG picture is larger than its format");
}

TEST(PictureDecode, ShortOrUnreadablePicturesAreErrors) {
  // The YUYV picture lacks one pixel a row: 613440 bytes instead of 614400. NV12 would need 460800
  // bytes and RGB 6. The MJPEG bytes have no start marker. The last one has a byte for each pixel,
  // so it fails for its format and not for its length.
  const std::vector<Picture> cases = {
      {.bytes = std::vector<uint8_t>(639 * 2 * 480), .width = 640, .height = 480, .format = PixelFormat::Yuyv},
      {.bytes = std::vector<uint8_t>(100), .width = 640, .height = 480, .format = PixelFormat::Nv12},
      {.bytes = std::vector<uint8_t>(5), .width = 2, .height = 1, .format = PixelFormat::Rgb24},
      {.bytes = std::vector<uint8_t>(50, 7), .width = 8, .height = 8, .format = PixelFormat::Mjpeg},
      {.bytes = std::vector<uint8_t>(64), .width = 8, .height = 8, .format = PixelFormat::Other},
  };
  for (const auto& p : cases) EXPECT_FALSE(decode_to_rgb(p)) << pixel_format_name(p.format);
}

}  // namespace
