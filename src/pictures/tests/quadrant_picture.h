// A test picture of four coloured quadrants (red, green / blue, yellow), and which of those
// colours (or black) a shown pixel is, so tests can tell where each part of a picture landed.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "livekit_ffi/video_frame_buffer.h"

namespace zorv_lib::pictures::test {

struct Colour {
  const char* name;
  uint8_t y, u, v;     // BT.601 studio range
  uint8_t r, g, b;     // what it shows as, near enough
};
inline constexpr std::array<Colour, 4> kQuadrants = {{
    {"red", 82, 90, 240, 255, 0, 0},
    {"green", 145, 54, 34, 0, 255, 0},
    {"blue", 41, 240, 110, 0, 0, 255},
    {"yellow", 210, 16, 146, 255, 255, 0},
}};

// Red top left, green top right, blue bottom left, yellow bottom right.
inline std::unique_ptr<livekit_ffi::I420Buffer> quadrant_picture(int32_t width, int32_t height) {
  const int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  auto picture = livekit_ffi::new_i420_buffer(width, height, width, cw, cw);
  auto quadrant = [&](int32_t x, int32_t y, int32_t w, int32_t h) { return kQuadrants[(y >= h / 2) * 2 + (x >= w / 2)]; };
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) picture->mutable_data_y()[y * width + x] = quadrant(x, y, width, height).y;
  for (int32_t y = 0; y < ch; ++y)
    for (int32_t x = 0; x < cw; ++x) {
      const auto c = quadrant(x, y, cw, ch);
      picture->mutable_data_u()[y * cw + x] = c.u;
      picture->mutable_data_v()[y * cw + x] = c.v;
    }
  return picture;
}

// The nearest of black, white and the four colours, by the sum of channel differences.
inline std::string colour_name(uint8_t r, uint8_t g, uint8_t b) {
  std::string best = "black";
  int best_distance = r + g + b;
  if (765 - best_distance < best_distance) {
    best = "white";
    best_distance = 765 - best_distance;
  }
  for (const auto& c : kQuadrants) {
    const int d = std::abs(r - c.r) + std::abs(g - c.g) + std::abs(b - c.b);
    if (d < best_distance) {
      best_distance = d;
      best = c.name;
    }
  }
  return best;
}

}  // namespace zorv_lib::pictures::test
