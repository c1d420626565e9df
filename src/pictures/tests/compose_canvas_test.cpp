// A frame drawn into a picture window's canvas: letterboxed, zoomed, with the controls over it.
#include <gtest/gtest.h>

#include "pictures/compose_canvas.h"
#include "quadrant_picture.h"

namespace {

using namespace zorv_lib::pictures;
using test::colour_name;

std::string at(const Canvas& c, uint32_t x, uint32_t y) {
  // Pixels lie row by row, four bytes each; the three colour bytes are stored in the reverse of
  // the order in which colour_name takes them.
  const uint8_t* p = c.bytes.data() + (size_t(y) * c.width + x) * 4;
  return colour_name(p[2], p[1], p[0]);
}

std::shared_ptr<zorv_call::VideoPicture> quadrants(int32_t w, int32_t h) {
  return zorv_call::VideoPicture::preview_frame(test::quadrant_picture(w, h));
}

TEST(ComposeCanvas, AWideFrameInASquareWindowHasBlackBandsAndItsColoursInPlace) {
  // The width limits the fit: 1000 × 720 / 1280 = 562.5, taken as 562, which leaves (1000 - 562) /
  // 2 = 219 black rows above.
  auto canvas = compose_canvas(quadrants(1280, 720), 1000, 1000, {}, {}, 1);
  // The picture takes rows 219 to 780.
  EXPECT_EQ(at(canvas, 500, 100), "black");
  EXPECT_EQ(at(canvas, 500, 900), "black");
  EXPECT_EQ(at(canvas, 250, 350), "red");
  EXPECT_EQ(at(canvas, 750, 350), "green");
  EXPECT_EQ(at(canvas, 250, 650), "blue");
  EXPECT_EQ(at(canvas, 750, 650), "yellow");
}

TEST(ComposeCanvas, ZoomTwoFillsTheSquareWithTheMiddle) {
  // At zoom 2 a 640 × 640 crop around the frame's middle covers the window, so each window corner
  // falls in its own quadrant.
  auto canvas = compose_canvas(quadrants(1280, 720), 1000, 1000, {2, 0.5, 0.5}, {}, 1);
  EXPECT_EQ(at(canvas, 10, 10), "red");
  EXPECT_EQ(at(canvas, 990, 10), "green");
  EXPECT_EQ(at(canvas, 10, 990), "blue");
  EXPECT_EQ(at(canvas, 990, 990), "yellow");
}

TEST(ComposeCanvas, AZoomedCornerShowsOnlyThatQuadrant) {
  // Zoom 4 shows 480 × 270 of the frame. With the centre held at the far corner, the crop starts
  // at (1440, 810), well past the quadrant borders at 960 and 540.
  auto canvas = compose_canvas(quadrants(1920, 1080), 960, 540, {4, 1, 1}, {}, 1);
  for (auto [x, y] : {std::pair{0u, 0u}, {959u, 0u}, {0u, 539u}, {959u, 539u}}) EXPECT_EQ(at(canvas, x, y), "yellow");
}

TEST(ComposeCanvas, NoFrameOrATinyOneIsBlackAndTheControlsStillShow) {
  auto none = compose_canvas(nullptr, 960, 540, {}, {true, false, kBetweenControls}, 1);
  EXPECT_EQ(at(none, 480, 270), "black");
  // The close cross's middle is white.
  const uint8_t* p = none.bytes.data() + (size_t(501) * 960 + 921) * 4;
  EXPECT_EQ(p[0], 255);
  // A 1 × 1 frame has nothing to draw, and without controls even the fourth bytes stay 0.
  auto tiny = compose_canvas(quadrants(1, 1), 960, 540, {}, {}, 1);
  EXPECT_TRUE(std::all_of(tiny.bytes.begin(), tiny.bytes.end(), [](uint8_t b) { return b == 0; }));
  auto empty = compose_canvas(quadrants(64, 64), 0, 0, {}, {}, 1);
  EXPECT_TRUE(empty.bytes.empty());
}

}  // namespace
