// PNG files as the thumbnails need them: header, Sub-filtered rows, stored rows for noise,
// only the three chunks, and refusal of an empty picture.
#include <gtest/gtest.h>

#include "pictures/png_encoder.h"
#include "png_reader.h"

namespace {

using namespace picture_test;

// Along a row only red changes, by 1 per pixel, so Sub filtering leaves the same four bytes again
// and again, which deflate packs tightly. The sizes used stay below 256, so no value wraps.
std::vector<uint8_t> gradient(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) px.insert(px.end(), {uint8_t(x), uint8_t(y), 40, 255});
  return px;
}

TEST(PngEncoder, SubFilteredRgbaWithOnlyTheThreeChunks) {
  auto pixels = gradient(120, 70);
  auto png = zorv_call::encode_png_rgba(pixels, 120, 70);
  ASSERT_TRUE(png) << png.error();
  auto facts = read_png(*png);
  ASSERT_TRUE(facts.signature_ok);
  EXPECT_EQ(facts.chunks.front(), "IHDR");
  EXPECT_EQ(facts.chunks.back(), "IEND");
  // The compressed data may be split over several IDAT chunks, so their number is left open.
  for (size_t i = 1; i + 1 < facts.chunks.size(); ++i) EXPECT_EQ(facts.chunks[i], "IDAT");
  EXPECT_EQ(facts.width, 120u);
  EXPECT_EQ(facts.height, 70u);
  EXPECT_EQ(facts.bit_depth, 8);
  EXPECT_EQ(facts.colour_type, 6);
  EXPECT_EQ(facts.compression, 0);
  EXPECT_EQ(facts.filter, 0);
  EXPECT_EQ(facts.interlace, 0);
  // Filter type 1 is Sub, one byte at the start of each of the 70 rows.
  EXPECT_EQ(facts.row_filters, std::vector<uint8_t>(70, 1));
  EXPECT_EQ(facts.rgba, pixels);
  EXPECT_LT(png->size(), pixels.size() / 4);
}

TEST(PngEncoder, NoiseIsStoredUnfiltered) {
  std::vector<uint8_t> noise(64 * 64 * 4);
  uint32_t state = 12345;
  // A generator with a fixed seed gives the same noise in each run. The shift drops the low bits,
  // which repeat after short periods in such a generator.
  for (auto& b : noise) b = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16);
  auto png = zorv_call::encode_png_rgba(noise, 64, 64);
  ASSERT_TRUE(png);
  auto facts = read_png(*png);
  EXPECT_EQ(facts.row_filters, std::vector<uint8_t>(64, 0));
  EXPECT_EQ(facts.rgba, noise);
  // 64 rows of 256 pixel bytes and a filter byte make 16448; the 200 leave room for the signature,
  // chunk frames and zlib's own bytes.
  EXPECT_LE(png->size(), 64u * (64 * 4 + 1) + 200);
}

TEST(PngEncoder, AnEmptyOrShortPictureIsAnError) {
  EXPECT_FALSE(zorv_call::encode_png_rgba({}, 0, 0));
  EXPECT_FALSE(zorv_call::encode_png_rgba(std::vector<uint8_t>(400 * 4), 400, 0));
  // A 2 x 2 picture needs 16 bytes, so 15 is one short.
  EXPECT_FALSE(zorv_call::encode_png_rgba(std::vector<uint8_t>(15), 2, 2));
}

}  // namespace
