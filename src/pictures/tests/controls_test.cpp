// The panel of controls: its layout at different scales, what a point hits, and how it is drawn.
#include <gtest/gtest.h>

#include <cmath>

#include "pictures/controls/canvas.h"
#include "pictures/controls/controls_layout.h"
#include "pictures/controls/draw_controls.h"

namespace {

using namespace zorv_lib::pictures;

uint8_t channel(const Canvas& c, uint32_t x, uint32_t y, int i) { return c.bytes[(size_t(y) * c.width + x) * 4 + i]; }

TEST(PictureControls, LayoutInTheBottomRightCorner) {
  // Three buttons of 36 with gaps and edges of 4 make the panel 3 × 36 + 4 × 4 = 124 wide and 36 +
  // 2 × 4 = 44 high. It stands 16 from the window's edges, so the buttons start at 820 + 4 = 824
  // and follow every 40 pixels.
  auto at1 = controls_layout(960, 540, 1);
  ASSERT_TRUE(at1);
  EXPECT_DOUBLE_EQ(at1->panel.x, 960 - 16 - 124);
  EXPECT_DOUBLE_EQ(at1->panel.y, 540 - 16 - 44);
  EXPECT_DOUBLE_EQ(at1->buttons[0].rect.x, 824);
  EXPECT_DOUBLE_EQ(at1->buttons[1].rect.x, 864);
  EXPECT_DOUBLE_EQ(at1->buttons[2].rect.x, 904);
  EXPECT_EQ(at1->buttons[2].control, PictureControl::Close);

  // Each measure grows with the scale: 36 becomes 54, 124 becomes 186 and the margin of 16 becomes
  // 24.
  auto at15 = controls_layout(1920, 1080, 1.5);
  ASSERT_TRUE(at15);
  EXPECT_DOUBLE_EQ(at15->buttons[0].rect.width, 54);
  EXPECT_DOUBLE_EQ(at15->panel.width, 186);
  EXPECT_DOUBLE_EQ(at15->panel.height, 66);
  EXPECT_DOUBLE_EQ(at15->panel.x + at15->panel.width, 1920 - 24);
  EXPECT_DOUBLE_EQ(at15->panel.y + at15->panel.height, 1080 - 24);

  // 16 + 124 + 16 = 156 pixels are needed across.
  EXPECT_FALSE(controls_layout(150, 400, 1));
  // An exact fit counts as fitting: 156 across, and 16 + 44 + 16 = 76 down.
  EXPECT_TRUE(controls_layout(156, 76, 1));
  // A scale that cannot be read counts as 1.
  EXPECT_DOUBLE_EQ(controls_layout(960, 540, 0)->panel.width, 124);
  EXPECT_DOUBLE_EQ(controls_layout(960, 540, std::nan(""))->panel.width, 124);
}

TEST(PictureControls, HitTest) {
  struct Case {
    const char* what;
    uint32_t width, height;
    double x, y;
    uint8_t hit;
  };
  // At scale 1 the panel spans 820 to 944 across and 480 to 524 down, and the buttons 484 to 520
  // down. Left and top edges belong to a rectangle, right and bottom edges do not: (864, 484) hits
  // the mini button, while x = 944 is already outside. The panel's own gaps give kBetweenControls,
  // which is kept apart from kOutsidePanel because a press there still belongs to the controls.
  const std::vector<Case> cases = {
      {"full screen button", 960, 540, 830, 500, uint8_t(PictureControl::FullScreen)},
      {"mini button", 960, 540, 864, 484, uint8_t(PictureControl::Mini)},
      {"close button's last pixel", 960, 540, 939.9, 519.9, uint8_t(PictureControl::Close)},
      {"between two buttons", 960, 540, 862, 500, kBetweenControls},
      {"the panel's edge above the buttons", 960, 540, 870, 481, kBetweenControls},
      {"outside the panel", 960, 540, 100, 100, kOutsidePanel},
      {"just right of the panel", 960, 540, 944, 500, kOutsidePanel},
      {"a window too narrow for controls", 150, 400, 100, 370, kOutsidePanel},
  };
  for (const auto& c : cases) EXPECT_EQ(hit_test_controls(c.width, c.height, 1, c.x, c.y), c.hit) << c.what;
}

TEST(PictureControls, BlendRoundsHalvesAwayFromZeroAndLeavesTheFourthByte) {
  Canvas canvas(2, 1);
  // A mark in the fourth byte shows that blending changes the three colour bytes alone.
  canvas.bytes[3] = 7;
  blend_pixel(canvas, 0, 0, Paint::White, 0.5);
  EXPECT_EQ(channel(canvas, 0, 0, 0), 128);  // 127.5
  EXPECT_EQ(channel(canvas, 0, 0, 3), 7);
  blend_pixel(canvas, 1, 0, Paint::White, 3);  // at most fully
  EXPECT_EQ(channel(canvas, 1, 0, 2), 255);
  blend_pixel(canvas, 2, 0, Paint::White, 1);  // outside: nothing
  // A share of 0 must leave the earlier 128 as it was, even with black paint.
  blend_pixel(canvas, 0, 0, Paint::Black, 0);
  EXPECT_EQ(channel(canvas, 0, 0, 1), 128);
}

TEST(PictureControls, ThePanelDarkensTheHoveredButtonLightensAndIconsAreWhite) {
  Canvas canvas(960, 540);
  // An even grey of 100 makes each blend computable: the panel leaves 38, and the hover adds a
  // fifth of the way to white, 81.4, stored as 81.
  std::fill(canvas.bytes.begin(), canvas.bytes.end(), 100);
  draw_controls(canvas, 1, false, uint8_t(PictureControl::FullScreen));
  EXPECT_EQ(channel(canvas, 500, 300, 0), 100);               // the picture outside the panel
  EXPECT_EQ(channel(canvas, 822, 502, 0), 38);                // panel between buttons: 100 × 0.38
  EXPECT_EQ(channel(canvas, 842, 502, 1), 81);                // hovered button's middle: 38 + 217 × 0.2
  EXPECT_EQ(channel(canvas, 921, 501, 2), 255);               // the close cross's middle
  EXPECT_EQ(channel(canvas, 878, 499, 0), 38);                // inside the mini screen, on no line
  // Windowed, the full-screen corners point out: (3,3) of its icon is white; in full screen the
  // corner bracket moves in to (8,8).
  const double q = 20.0 / 24, ox = 824 + 8, oy = 484 + 8;
  EXPECT_EQ(channel(canvas, uint32_t(ox + 3 * q), uint32_t(oy + 3 * q), 0), 255);
  // A new canvas, so that the windowed icon's white pixels cannot be taken for those of the
  // full-screen icon.
  Canvas full(960, 540);
  draw_controls(full, 1, true, kBetweenControls);
  EXPECT_EQ(channel(full, uint32_t(ox + 8 * q), uint32_t(oy + 8 * q), 0), 255);
  EXPECT_LT(channel(full, uint32_t(ox + 3 * q), uint32_t(oy + 3 * q), 0), 128);
}

TEST(PictureControls, NothingIsDrawnWhereThePanelDoesNotFit) {
  // The width of 150 is below the 156 the panel needs, so each byte must keep its 100.
  Canvas canvas(150, 400);
  std::fill(canvas.bytes.begin(), canvas.bytes.end(), 100);
  draw_controls(canvas, 1, false, kBetweenControls);
  EXPECT_TRUE(std::all_of(canvas.bytes.begin(), canvas.bytes.end(), [](uint8_t b) { return b == 100; }));
}

TEST(PictureControls, ShapesStayInsideTheCanvas) {
  Canvas canvas(10, 10);
  // The rectangle runs from -5 to 25 and has to be cut to the 10 × 10 canvas; its rounded corners
  // lie outside, so pixel (9, 9) is fully white.
  fill_rounded_rect(canvas, -5, -5, 30, 30, 4, Paint::White, 1);
  // Both ends lie outside the canvas, so the drawing must cut the line on either side.
  stroke_segment(canvas, -20, 5, 40, 5, 3);
  stroke_segment(canvas, 3, 3, 3, 3, 2);  // a point: a round dot
  EXPECT_EQ(channel(canvas, 9, 9, 0), 255);
}

}  // namespace
