// Where the visible part of a frame lands in a picture window, for sizes and views that matter.
#include <gtest/gtest.h>

#include "pictures/picture_layout.h"

namespace {

using zorv_lib::pictures::PictureLayout;
using zorv_lib::pictures::picture_layout;
using zorv_lib::pictures::PictureView;

TEST(PictureLayout, CropScaleAndPlace) {
  struct Case {
    const char* what;
    uint32_t width, height, frame_width, frame_height;
    PictureView view;
    PictureLayout out;
  };
  // The expected numbers are the crop's corner and size, the drawn size, its left and top offset,
  // and whether the whole frame shows. Sizes go down to even numbers: the tall frame's 540 × 720 /
  // 1280 = 303.75 becomes 302, leaving (960 - 302) / 2 = 329 on the left. At zoom 8 the crop
  // height 1080 / 8 = 135 becomes 134, drawn four times as large as 536 rows, so 2 rows stay free
  // above. A zoom below 1 also brings the centre back to the middle.
  const std::vector<Case> cases = {
      {"a 1080p frame fills a 960 x 540 window whole", 960, 540, 1920, 1080, {},
       {0, 0, 1920, 1080, 960, 540, 0, 0, true}},
      {"a 720p frame in a square window gets bands above and below", 1000, 1000, 1280, 720, {},
       {0, 0, 1280, 720, 1000, 562, 0, 219, true}},
      {"zoom 2 crops the middle and fills the square", 1000, 1000, 1280, 720, {2, 0.5, 0.5},
       {320, 40, 640, 640, 1000, 1000, 0, 0, false}},
      {"a tall frame in a wide window gets bands left and right", 960, 540, 720, 1280, {},
       {0, 0, 720, 1280, 302, 540, 329, 0, true}},
      {"zoom 8 at a corner: an even crop at the picture's edge", 960, 540, 1920, 1080, {8, 0, 0},
       {0, 0, 240, 134, 960, 536, 0, 2, false}},
      {"zoom 8 at the far corner ends at the far edges", 960, 540, 1920, 1080, {8, 1, 1},
       {1680, 944, 240, 134, 960, 536, 0, 2, false}},
      {"odd sizes: the whole frame, even sizes out", 1281, 721, 1281, 721, {},
       {0, 0, 1280, 720, 1280, 720, 0, 0, true}},
      {"zoom below 1 counts as 1", 960, 540, 1920, 1080, {0.2, 0.1, 0.1},
       {0, 0, 1920, 1080, 960, 540, 0, 0, true}},
      {"a 2 x 2 frame fills a small window", 10, 10, 2, 2, {}, {0, 0, 2, 2, 10, 10, 0, 0, true}},
  };
  for (const auto& c : cases) {
    auto got = picture_layout(c.view, c.width, c.height, c.frame_width, c.frame_height);
    // Stops here when there is no layout, since the lines below dereference it.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->crop_x, c.out.crop_x) << c.what;
    EXPECT_EQ(got->crop_y, c.out.crop_y) << c.what;
    EXPECT_EQ(got->crop_width, c.out.crop_width) << c.what;
    EXPECT_EQ(got->crop_height, c.out.crop_height) << c.what;
    EXPECT_EQ(got->width, c.out.width) << c.what;
    EXPECT_EQ(got->height, c.out.height) << c.what;
    EXPECT_EQ(got->left, c.out.left) << c.what;
    EXPECT_EQ(got->top, c.out.top) << c.what;
    EXPECT_EQ(got->whole, c.out.whole) << c.what;
  }
}

TEST(PictureLayout, NothingIsDrawnForTinyFramesOrAnEmptyWindow) {
  EXPECT_FALSE(picture_layout({}, 960, 540, 1, 1));
  // One side of 1 is enough to refuse the frame: rounded down to an even number it leaves no rows
  // to crop.
  EXPECT_FALSE(picture_layout({}, 960, 540, 1920, 1));
  // A window without width or height gives no layout, even for a frame of normal size.
  EXPECT_FALSE(picture_layout({}, 0, 540, 1920, 1080));
  EXPECT_FALSE(picture_layout({}, 960, 0, 1920, 1080));
}

}  // namespace
