/*
 * Paints the badge into one RGBA buffer: first the disc with a softened edge, then the digits over
 * it as enlarged 3 × 5 cell glyphs.
 */
#include "lib/badge.h"

#include <algorithm>
#include <cmath>

namespace zorv_lib {
namespace {

// 3 × 5 cells per digit, read from bit 14 down: row 0 columns 0..2, then row 1, ...
constexpr std::uint16_t kGlyphs[10] = {31599, 11415, 29671, 29647, 23497, 31183, 31215, 29330, 31727, 31695};

// Overwrites the pixel without blending or a bounds check, so x and y must lie in 0..31.
void put(std::vector<std::uint8_t>& p, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  auto* px = &p[(static_cast<std::size_t>(y) * kBadgeSize + x) * 4];
  px[0] = r, px[1] = g, px[2] = b, px[3] = a;
}

}  // namespace

std::vector<std::uint8_t> badge_picture(std::uint32_t count) {
  std::vector<std::uint8_t> p(kBadgeSize * kBadgeSize * 4, 0);
  for (int y = 0; y < kBadgeSize; ++y)
    for (int x = 0; x < kBadgeSize; ++x) {
      float dx = static_cast<float>(x) - 15.5f, dy = static_cast<float>(y) - 15.5f;
      float d = std::sqrt(dx * dx + dy * dy);
      // Opaque up to distance 15 from the centre, fading to nothing at 16. Pixel (0, 15) is about
      // 15.51 away, which gives alpha 125.
      float a = std::clamp(16.0f - d, 0.0f, 1.0f);
      if (a > 0) put(p, x, y, 229, 72, 77, static_cast<std::uint8_t>(std::clamp(a * 255.0f, 0.0f, 255.0f)));
    }
  std::uint32_t n = std::min<std::uint32_t>(count, 99);
  std::vector<std::uint32_t> digits = count > 9 ? std::vector<std::uint32_t>{n / 10, n % 10} : std::vector<std::uint32_t>{n};
  int s = count > 9 ? 3 : 4;
  int k = static_cast<int>(digits.size());
  // A digit is three cells wide with one cell between digits. Two digits at scale 3 take 3 × 7 =
  // 21 pixels, so they start at x 5 and y 8.
  int x0 = (kBadgeSize - s * (4 * k - 1)) / 2, y0 = (kBadgeSize - 5 * s) / 2;
  for (int j = 0; j < k; ++j) {
    int start = x0 + 4 * s * j;
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 3; ++c) {
        if (!((kGlyphs[digits[j]] >> (14 - (r * 3 + c))) & 1)) continue;
        for (int by = 0; by < s; ++by)
          for (int bx = 0; bx < s; ++bx) {
            int x = start + c * s + bx, y = y0 + r * s + by;
            if (x > 31) continue;
            put(p, x, y, 255, 255, 255, 255);
          }
      }
  }
  return p;
}

}  // namespace zorv_lib
