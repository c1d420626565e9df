// JPEG both ways: round trip, the settings a still picture is written with, and damaged input
// that must come back as an error.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "zorv_platform/camera/jpeg_codec.h"

namespace {

using namespace zorv_platform::camera;

// Rows are packed with no padding, so callers pass w * 4 as the stride. The cast comes before the
// multiplication so that the size is computed in size_t and not in 32 bits.
std::vector<uint8_t> solid_bgra(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 0;  // alpha is ignored
  }
  return px;
}

// The three channels differ widely (blue 30, green 200, red 100), so a swap of channels on either
// side fails by far more than the tolerance of 3, which only allows for JPEG's rounding losses.
TEST(JpegCodec, RoundTripKeepsSizeAndColour) {
  auto jpeg = encode_jpeg_bgra(solid_bgra(64, 48, 30, 200, 100), 64, 48, 64 * 4);
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto image = decode_jpeg_rgb(*jpeg);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 48u);
  // The size must hold before the first pixel is indexed, hence ASSERT here and EXPECT below.
  ASSERT_EQ(image->rgb.size(), 64u * 48 * 3);
  EXPECT_NEAR(image->rgb[0], 100, 3);
  EXPECT_NEAR(image->rgb[1], 200, 3);
  EXPECT_NEAR(image->rgb[2], 30, 3);
}

TEST(JpegCodec, QualityNinetyTwoAndFourTwoZeroSampling) {
  auto jpeg = encode_jpeg_bgra(solid_bgra(32, 32, 1, 2, 3), 32, 32, 32 * 4);
  ASSERT_TRUE(jpeg);
  // The file is examined with libjpeg directly, not with the decoder under test. The error manager
  // has to be in place before the decompressor is created, because creating it can already report
  // errors.
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg->data(), jpeg->size());
  // Reading the header is enough: it also loads the sampling factors and the quantisation tables,
  // so no pixels need to be decompressed.
  ASSERT_EQ(jpeg_read_header(&info, TRUE), JPEG_HEADER_OK);
  EXPECT_EQ(info.num_components, 3);
  EXPECT_EQ(info.jpeg_color_space, JCS_YCbCr);
  EXPECT_FALSE(info.progressive_mode);
  // Luma has twice the samples of chroma both across and down, which is 4:2:0.
  EXPECT_EQ(info.comp_info[0].h_samp_factor, 2);
  EXPECT_EQ(info.comp_info[0].v_samp_factor, 2);
  EXPECT_EQ(info.comp_info[1].h_samp_factor, 1);
  EXPECT_EQ(info.comp_info[2].v_samp_factor, 1);
  // Quality 92 scales the standard tables (natural order) by 16 %: luma 16 -> 3, 61 -> 10; chroma
  // 17 -> 3, 99 -> 16.
  ASSERT_TRUE(info.quant_tbl_ptrs[0] && info.quant_tbl_ptrs[1]);
  // For qualities of 50 and up libjpeg scales by 200 - 2 * 92 = 16 %, rounding to nearest: (16 *
  // 16 + 50) / 100 = 3, and (61 * 16 + 50) / 100 = 10. Index 7 is the end of the table's first row
  // and 63 its last entry.
  EXPECT_EQ(info.quant_tbl_ptrs[0]->quantval[0], 3);
  EXPECT_EQ(info.quant_tbl_ptrs[0]->quantval[7], 10);
  EXPECT_EQ(info.quant_tbl_ptrs[1]->quantval[0], 3);
  EXPECT_EQ(info.quant_tbl_ptrs[1]->quantval[63], 16);
  jpeg_destroy_decompress(&info);
}

// libjpeg's standard error handler ends the process on a fatal error, so merely getting a result
// back for these inputs is part of the test.
TEST(JpegCodec, DamagedInputIsAnErrorNotAnExit) {
  auto noisy = solid_bgra(64, 64, 9, 9, 9);
  // Uneven pixels make the compressed data long, so that the cut at three quarters falls within
  // the picture data and not in the headers. The remainder stays below 251 and fits a byte: 0,
  // 138, 25 and so on.
  for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = static_cast<uint8_t>(i * 7919 % 251);
  auto good = encode_jpeg_bgra(noisy, 64, 64, 64 * 4).value();
  std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() * 3 / 4);
  std::vector<uint8_t> garbage(500, 0x5a);
  // The first two bytes of a JPEG are its start marker; nothing follows it here.
  std::vector<uint8_t> header_only(good.begin(), good.begin() + 2);
  std::vector<uint8_t> bad_marker = good;
  bad_marker[3] ^= 0xff;

  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}}, {"garbage", garbage}, {"start marker only", header_only}, {"truncated", truncated}};
  for (const auto& [what, bytes] : cases) {
    auto image = decode_jpeg_rgb(bytes);
    EXPECT_FALSE(image) << what;
  }
  // The two kinds of damage take different ways out. Garbage has no start marker, which is fatal
  // to libjpeg. An early end is only a warning to libjpeg, which can fill in the rest, so the
  // decoder has to turn it into an error of its own.
  auto fatal = decode_jpeg_rgb(garbage);
  ASSERT_FALSE(fatal);
  EXPECT_TRUE(fatal.error().starts_with("libjpeg fatal error: ")) << fatal.error();
  EXPECT_EQ(decode_jpeg_rgb(truncated).error(), "the JPEG picture ended early");
}

// One reason for refusal each: no width and no pixels; 64 bytes where 5 rows of 16 need 80; and a
// stride of 8 where 4 pixels need 16.
TEST(JpegCodec, EncodeRefusesEmptyOrShortPixels) {
  EXPECT_FALSE(encode_jpeg_bgra({}, 0, 10, 0));
  EXPECT_FALSE(encode_jpeg_bgra(solid_bgra(4, 4, 0, 0, 0), 4, 5, 16));
  EXPECT_FALSE(encode_jpeg_bgra(solid_bgra(4, 4, 0, 0, 0), 4, 4, 8));
}

}  // namespace
