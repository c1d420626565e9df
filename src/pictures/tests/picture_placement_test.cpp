// Where normal and mini picture windows go on the main window's monitor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pictures/picture_placement.h"

namespace {

using namespace zorv_lib::pictures;

// Expected positions are worked out by hand: the main window's centre less half of 960 x 540. In
// the first case the centre is 500, 400, which gives 20, 130.
TEST(PicturePlacement, NormalWindowsCentreOnTheMainWindowInsideTheWorkArea) {
  struct Case {
    const char* what;
    WorkArea area;
    std::optional<PixelRect> main;
    PixelPoint at;
  };
  // In the edge case the centre 1900, 1050 would give 1420, 780, so both axes are clamped to the
  // last position that fits: 1920 - 960 = 960 and 30 + 1050 - 540 = 540.
  const std::vector<Case> cases = {
      {"centred on the main window", {0, 0, 1920, 1080, 1}, PixelRect{100, 100, 800, 600}, {20, 130}},
      {"no main window: the work area's centre", {0, 0, 1920, 1080, 1}, std::nullopt, {480, 270}},
      {"a main window near the edge pushes it back inside", {0, 30, 1920, 1050, 1}, PixelRect{1700, 900, 400, 300},
       {960, 540}},
      {"a main window off screen to the left", {0, 0, 1920, 1080, 1}, PixelRect{-3000, -500, 800, 600}, {0, 0}},
      {"a work area smaller than the window: its left and top edge", {10, 20, 800, 400, 1}, PixelRect{0, 0, 800, 400},
       {10, 20}},
      {"scale 1.5: a window of 1440 x 810 physical pixels", {0, 0, 2880, 1620, 1.5}, PixelRect{0, 0, 2880, 1620},
       {720, 405}},
      {"a second monitor to the right", {1920, 0, 1920, 1080, 1}, PixelRect{2000, 100, 1000, 800}, {2020, 230}},
  };
  for (const auto& c : cases) {
    // The size is passed unscaled, so at scale 1.5 the function itself must turn 960 x 540 into
    // 1440 x 810.
    auto at = centred_position(c.area, c.main, 960, 540);
    EXPECT_EQ(at.x, c.at.x) << c.what;
    EXPECT_EQ(at.y, c.at.y) << c.what;
  }
}

TEST(PicturePlacement, MiniWindowsSitInTheBottomRightCornerWithTheirMargins) {
  auto at = corner_position({0, 0, 1920, 1040, 1}, 400, 225, 24);
  EXPECT_EQ(at.x, 1920 - 24 - 400);
  EXPECT_EQ(at.y, 1040 - 24 - 225);
  // At 1.5 the margins are 36 pixels and the window 600 x 337 (truncated).
  at = corner_position({100, 50, 2880, 1620, 1.5}, 400, 225, 24);
  EXPECT_EQ(at.x, 100 + 2880 - 36 - 600);
  // 225 * 1.5 is 337.5; rounding up to 338 would move the window one pixel higher.
  EXPECT_EQ(at.y, 50 + 1620 - 36 - 337);
}

// Truncation goes towards zero, so -2.7 becomes -2, not -3. Values outside int32_t stop at its
// limits and NaN becomes 0, since a plain cast of either would be undefined.
TEST(PicturePlacement, PixelsTruncateAndSaturate) {
  EXPECT_EQ(to_pixels(337.5), 337);
  EXPECT_EQ(to_pixels(-2.7), -2);
  EXPECT_EQ(to_pixels(1e12), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(to_pixels(-1e12), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(to_pixels(std::nan("")), 0);
}

}  // namespace
