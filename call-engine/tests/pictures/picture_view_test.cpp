// A picture window's zoom and centre stay inside the picture.
#include <gtest/gtest.h>

#include "pictures/picture_view.h"

namespace {

using zorv_call::PictureView;

// The centre must stay half the visible part away from each edge. At zoom 2 with equal proportions
// half the picture shows, so the centre runs from 0.25 to 0.75; at zoom 3 it runs from 1/6 to 5/6.
// In the letterboxed case the 1000 x 500 picture is drawn 2000 x 1000, so its height just fills
// the window and y has to be 0.5.
TEST(PictureView, Clamp) {
  struct Case {
    const char* what;
    PictureView in;
    uint32_t ww, wh, pw, ph;
    PictureView out;
  };
  const std::vector<Case> cases = {
      {"zoom 1 centres the picture", {1, 0.1, 0.9}, 960, 540, 1920, 1080, {1, 0.5, 0.5}},
      {"zoom below 1 becomes 1", {0.5, 0.2, 0.2}, 960, 540, 1920, 1080, {1, 0.5, 0.5}},
      {"zoom 20 becomes 8", {20, 0.5, 0.5}, 960, 540, 1920, 1080, {8, 0.5, 0.5}},
      {"zoom 2: x stays within a quarter", {2, 0.1, 0.9}, 960, 540, 1920, 1080, {2, 0.25, 0.75}},
      {"zoom 2 inside the range is kept", {2, 0.3, 0.6}, 960, 540, 1920, 1080, {2, 0.3, 0.6}},
      // A tall window on a wide picture: the whole height is visible at zoom 2 only in part.
      {"letterboxed height", {2, 0.9, 0.0}, 1000, 1000, 1000, 500, {2, 0.75, 0.5}},
      {"sizes of 0 count as 1", {3, 0.0, 1.0}, 0, 0, 0, 0, {3, 1.0 / 6, 5.0 / 6}},
  };
  for (const auto& c : cases) {
    // clamp changes its argument in place and also returns the view, so a copy goes in and both
    // results are checked.
    PictureView view = c.in;
    const PictureView returned = PictureView::clamp(view, c.ww, c.wh, c.pw, c.ph);
    EXPECT_DOUBLE_EQ(view.zoom, c.out.zoom) << c.what;
    EXPECT_NEAR(view.x, c.out.x, 1e-12) << c.what;
    EXPECT_NEAR(view.y, c.out.y, 1e-12) << c.what;
    EXPECT_EQ(returned.x, view.x) << c.what;
  }
}

// With equal proportions the centre moves against the drag by drag / zoom: 0.1 / 2 = 0.05 takes x
// from 0.5 to 0.45. A drag of 5 would move it by 2.5, and the clamp stops it at 0.25.
TEST(PictureView, PanMovesByTheVisibleFractionAndStaysInside) {
  struct Case {
    const char* what;
    PictureView in;
    double dx, dy;
    PictureView out;
  };
  // A 1920 x 1080 picture in a 960 x 540 window.
  const std::vector<Case> cases = {
      {"zoom 1 cannot move", {1, 0.5, 0.5}, 0.3, -0.2, {1, 0.5, 0.5}},
      {"zoom 2: a drag of a tenth of the window right moves half a tenth left", {2, 0.5, 0.5}, 0.1, 0, {2, 0.45, 0.5}},
      {"zoom 4: down by a fifth", {4, 0.5, 0.5}, 0, 0.2, {4, 0.5, 0.45}},
      {"a long drag stops at the picture's edge", {2, 0.5, 0.5}, 5, -5, {2, 0.25, 0.75}},
      {"zoom outside the range pans at its own zoom, then clamps", {0.5, 0.5, 0.5}, 0.1, 0, {1, 0.5, 0.5}},
  };
  for (const auto& c : cases) {
    // Unlike clamp, pan leaves its input alone and returns the moved view.
    const PictureView view = PictureView::pan(c.in, c.dx, c.dy, 960, 540, 1920, 1080);
    EXPECT_DOUBLE_EQ(view.zoom, c.out.zoom) << c.what;
    EXPECT_NEAR(view.x, c.out.x, 1e-12) << c.what;
    EXPECT_NEAR(view.y, c.out.y, 1e-12) << c.what;
  }
}

}  // namespace
