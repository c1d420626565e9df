// The default window icon, decoded from .ico bytes the way the system loads an icon resource.
#include <gtest/gtest.h>

#include <cstring>

#include "zorv_lib/config/icon.h"

namespace zorv_lib::config {
namespace {

// Low byte first, as the icon format stores its numbers: 0x0102 becomes 02 01.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

// One 32-bit entry; `bgra` top-down, `mask_black` true where the AND mask bit is 0.
std::vector<std::uint8_t> bmp_entry(std::uint32_t n, const std::vector<std::uint8_t>& bgra,
                                    const std::vector<bool>& mask_black, std::uint16_t bits = 32) {
  std::vector<std::uint8_t> b;
  // The header's own size: three 32-bit fields, two 16-bit ones and six more 32-bit ones make 12 +
  // 4 + 24 = 40 bytes.
  put32(b, 40);
  put32(b, n);
  // The height is doubled because the colour rows and the mask rows are stacked in one bitmap.
  put32(b, n * 2);
  put16(b, 1);
  put16(b, bits);
  for (int i = 0; i < 6; ++i) put32(b, 0);
  // Rows are stored bottom-up, so the last one is written first. Other depths get no colour data,
  // only the mask.
  if (bits == 32)
    for (std::uint32_t y = n; y-- > 0;) b.insert(b.end(), bgra.begin() + y * n * 4, bgra.begin() + (y + 1) * n * 4);
  // One bit per pixel, padded to whole 32-bit words: a row of 2 pixels takes 4 bytes.
  const std::size_t stride = ((n + 31) / 32) * 4;
  for (std::uint32_t y = n; y-- > 0;) {
    std::vector<std::uint8_t> row(stride, 0);
    // The leftmost pixel is the highest bit of its byte. A set bit means transparent, so it is
    // written where `mask_black` is false.
    for (std::uint32_t x = 0; x < n; ++x)
      if (!mask_black[y * n + x]) row[x / 8] |= 0x80 >> (x % 8);
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

std::vector<std::uint8_t> ico(std::uint8_t size, const std::vector<std::uint8_t>& entry, std::uint16_t bits = 32) {
  std::vector<std::uint8_t> b;
  put16(b, 0);
  put16(b, 1);
  put16(b, 1);
  b.push_back(size);
  b.push_back(size);
  b.push_back(0);
  b.push_back(0);
  put16(b, 1);
  put16(b, bits);
  put32(b, static_cast<std::uint32_t>(entry.size()));
  // Offset of the image data: 6 bytes of file header and one directory entry of 16.
  put32(b, 22);
  b.insert(b.end(), entry.begin(), entry.end());
  return b;
}

TEST(Icon, TheBuiltInIconDecodesAtTheSystemSize) {
  // A width of 0 with a height of -1 falls back to 32; the other requests give exactly the size
  // asked for.
  for (auto [w, h, want] : {std::tuple{32, 32, 32u}, std::tuple{0, -1, 32u}, std::tuple{16, 16, 16u},
                            std::tuple{256, 256, 256u}, std::tuple{24, 24, 24u}}) {
    auto img = decode_icon(embedded_icon_file(), w, h);
    ASSERT_TRUE(img) << img.error().to_string();
    EXPECT_EQ(img->width, want);
    EXPECT_EQ(img->height, want);
    ASSERT_EQ(img->rgba.size(), want * want * 4);
    // Transparent corner, opaque violet centre (red < blue after the BGRA → RGBA swap).
    EXPECT_EQ(img->rgba[3], 0);
    // Byte offset of a pixel in the middle row, a quarter of the way in. For 32 it is (16 * 32 +
    // 8) * 4 = 2080.
    const auto c = ((want / 2) * want + want / 4) * 4;
    EXPECT_EQ(img->rgba[c + 3], 255);
    EXPECT_LT(img->rgba[c], img->rgba[c + 2]);
  }
}

TEST(Icon, AllZeroAlphaTakesAlphaFromTheMask) {
  // 2×2: colours B,G,R = (1,2,3); mask black (opaque) on the diagonal.
  std::vector<std::uint8_t> px;
  for (int i = 0; i < 4; ++i) px.insert(px.end(), {1, 2, 3, 0});
  auto img = decode_icon(ico(2, bmp_entry(2, px, {true, false, false, true})), 2, 2);
  ASSERT_TRUE(img) << img.error().to_string();
  // B,G,R = 1,2,3 comes out as 3,2,1. Only pixels 0 and 3 are black in the mask, so only they get
  // alpha 255.
  const std::vector<std::uint8_t> want = {3, 2, 1, 255, 3, 2, 1, 0, 3, 2, 1, 0, 3, 2, 1, 255};
  EXPECT_EQ(img->rgba, want);
}

TEST(Icon, AnyAlphaKeepsAlphaAndIgnoresTheMask) {
  // A single pixel with alpha 7 is enough to keep the stored alpha everywhere. The mask would make
  // all four opaque, yet the other three stay at 0.
  std::vector<std::uint8_t> px = {10, 20, 30, 0, 10, 20, 30, 7, 10, 20, 30, 0, 10, 20, 30, 0};
  auto img = decode_icon(ico(2, bmp_entry(2, px, {true, true, true, true})), 2, 2);
  ASSERT_TRUE(img);
  const std::vector<std::uint8_t> want = {30, 20, 10, 0, 30, 20, 10, 7, 30, 20, 10, 0, 30, 20, 10, 0};
  EXPECT_EQ(img->rgba, want);
}

TEST(Icon, FailuresCarryTheirCodeAndText) {
  // Both the bitmap header and the directory entry say 1 bit per pixel.
  auto mono = decode_icon(ico(2, bmp_entry(2, {}, {true, true, true, true}, 1), 1), 2, 2);
  ASSERT_FALSE(mono);
  EXPECT_EQ(mono.error().code, 0x80070032u);
  EXPECT_EQ(mono.error().message, "monochrome icons are not supported");
  EXPECT_EQ(mono.error().to_string(),
            "the image cannot be loaded from the icon resources: monochrome icons are not supported (0x80070032)");

  std::vector<std::uint8_t> px(4 * 4 * 4, 9);
  auto entry = bmp_entry(4, px, std::vector<bool>(16, true));
  // 40 + 48 + 5 = 93 bytes, so the fourth row has 5 of its 16. A partial row does not count as
  // copied, hence "3 of 4".
  entry.resize(40 + 4 * 4 * 3 + 5);  // three whole colour rows and a bit
  auto short_read = decode_icon(ico(4, entry), 4, 4);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().code, 0x80004005u);
  EXPECT_EQ(short_read.error().message, "GetDIBits copied 3 of 4 scan lines");

  auto missing = decode_icon({}, 32, 32);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 0x80070716u);
}

// The loader drops the error that decoding reports and returns an empty optional.
TEST(Icon, AFailedLoadLeavesTheIconAbsent) {
  EXPECT_FALSE(load_default_window_icon({}, 32, 32).has_value());
  EXPECT_TRUE(load_default_window_icon(embedded_icon_file(), 32, 32).has_value());
}

}  // namespace
}  // namespace zorv_lib::config
