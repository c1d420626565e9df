// What the mouse and the keyboard leave in a picture window's state for its frame task.
#include <gtest/gtest.h>

#include "pictures/picture_input.h"

namespace {

using namespace zorv_lib::pictures;
using namespace std::chrono_literals;

constexpr PictureWindowId kId = 7;
constexpr int32_t kDoubleClick = 500;

class PictureInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also called in the middle of tests to start over; reset drops the view, requests and pending
    // click of the case before.
    views_.reset(kId);
    views_.with(kId, [](PictureWindowState& s) {
      // These sizes stand in for a first drawing, without which nothing can be hit. Frame and
      // window share one shape, so the whole picture fills the window without bands and window
      // shares convert directly to picture shares.
      s.window_width = 960;
      s.window_height = 540;
      s.picture_width = 1920;
      s.picture_height = 1080;
      s.scale_factor = 1;
    });
  }
  PictureWindowState state() {
    PictureWindowState copy;
    // The state is copied under the lock, so the expectations run after it is released.
    views_.with(kId, [&](PictureWindowState& s) { copy = s; });
    return copy;
  }
  void press(double x, double y, int32_t time) {
    on_pointer(views_, kId, {PointerKind::LeftDown, x, y, true, time}, now_, kDoubleClick);
  }
  void release(double x, double y, int32_t time) {
    on_pointer(views_, kId, {PointerKind::LeftUp, x, y, false, time}, now_, kDoubleClick);
  }
  void move(double x, double y, bool held) {
    on_pointer(views_, kId, {PointerKind::Move, x, y, held, 0}, now_, kDoubleClick);
  }
  void click(double x, double y, int32_t time) {
    press(x, y, time);
    // The release comes 40 ms after the press, which shows that double clicks are timed from press
    // to press: a gap of 501 would pass if counted from the release.
    release(x, y, time + 40);
  }

  PictureViews views_;
  // One fixed moment for the whole test, so the controls do not time out however slowly it runs.
  Clock::time_point now_ = Clock::now();
};

TEST_F(PictureInput, TwoPressesCloseInTimeAndPlaceToggleFullScreenOnce) {
  struct Case {
    const char* what;
    double dx, dy;
    int32_t gap;
    PictureRequest request;
  };
  // Each axis is judged alone and must differ by less than 6: (5, -5) passes although it is about
  // 7.07 pixels away. The time limit itself still counts.
  const std::vector<Case> cases = {
      {"5 pixels apart", 5, -5, 200, PictureRequest::ToggleFullScreen},
      {"6 pixels apart across", 6, 0, 200, PictureRequest::None},
      {"6 pixels apart down", 0, 6, 200, PictureRequest::None},
      {"at the double-click time", 0, 0, kDoubleClick, PictureRequest::ToggleFullScreen},
      {"later than the double-click time", 0, 0, kDoubleClick + 1, PictureRequest::None},
  };
  for (const auto& c : cases) {
    SetUp();
    click(300, 200, 1000);
    click(300 + c.dx, 200 + c.dy, 1000 + c.gap);
    EXPECT_EQ(state().request, c.request) << c.what;
  }
  // A third press right after a double click starts a new pair.
  SetUp();
  click(300, 200, 1000);
  click(300, 200, 1100);
  // Clears the request as if it had been carried out, so the next expectation sees only what the
  // third press does. That press comes 100 ms after the second, but the second was used up by the
  // pair.
  views_.with(kId, [](PictureWindowState& s) { s.request = PictureRequest::None; });
  click(300, 200, 1200);
  EXPECT_EQ(state().request, PictureRequest::None);
}

TEST_F(PictureInput, TheMessageClockMayWrapBetweenTwoPresses) {
  // From INT32_MAX - 50 to INT32_MIN + 50 is 101 ms once the clock wraps, well within 500; a plain
  // signed difference would overflow.
  click(300, 200, INT32_MAX - 50);
  click(300, 200, INT32_MIN + 50);
  EXPECT_EQ(state().request, PictureRequest::ToggleFullScreen);
}

TEST_F(PictureInput, APressOnVisibleControlsClicksThemAndNeitherDragsNorCountsForADoubleClick) {
  move(830, 500, false);  // shows the controls, hovers full screen
  EXPECT_EQ(state().hovered, uint8_t(PictureControl::FullScreen));
  // Pixel 910 lies in the close button, which spans 904 to 940. The move before it matters: a
  // press clicks only controls that already show.
  press(910, 500, 1000);
  auto s = state();
  EXPECT_EQ(s.clicked, uint8_t(PictureControl::Close));
  EXPECT_TRUE(s.pressed);
  EXPECT_FALSE(s.dragging);
  release(910, 500, 1040);
  // It is 100 ms and 2 pixels from the last press, which elsewhere would toggle full screen.
  press(912, 500, 1100);  // the second press of a double click on the controls
  EXPECT_EQ(state().request, PictureRequest::None);
  // Between buttons: nothing to click, but the press is still the controls'.
  release(912, 500, 1140);
  // Column 862 is the gap between buttons ending at 860 and starting at 864. The press overwrites
  // the Close left in clicked, and the controls still show because now_ has not moved.
  press(862, 500, 3000);
  s = state();
  EXPECT_EQ(s.clicked, kBetweenControls);
  EXPECT_TRUE(s.pressed);
  move(700, 300, true);
  EXPECT_FALSE(state().dragging);
}

TEST_F(PictureInput, APressWhereHiddenControlsWouldBeDragsAndShowsThem) {
  // A fresh state has no last activity, so its controls are hidden.
  ASSERT_FALSE(state().controls_visible(now_));
  press(910, 500, 1000);
  auto s = state();
  EXPECT_EQ(s.clicked, kBetweenControls);
  EXPECT_TRUE(s.dragging);
  EXPECT_TRUE(s.controls_visible(now_));
  // The time shown excludes its end: at exactly 2500 ms the controls are gone.
  EXPECT_FALSE(s.controls_visible(now_ + kControlsShown));
}

TEST_F(PictureInput, DraggingPansAZoomedPicture) {
  // Zoom 2 shows half the picture, so a tenth of the window moves the view by 0.1 × 0.5 = 0.05.
  // The picture follows the pointer, hence the centre moves the other way: right gives 0.45, up
  // gives 0.55.
  views_.with(kId, [](PictureWindowState& s) { s.view = {2, 0.5, 0.5}; });
  press(500, 300, 1000);
  move(596, 300, true);  // a tenth of the window to the right
  EXPECT_NEAR(state().view.x, 0.45, 1e-12);
  move(596, 246, true);  // a tenth up
  EXPECT_NEAR(state().view.y, 0.55, 1e-12);
  release(596, 246, 1500);
  // With the button up, a move must leave the view where the drag ended.
  move(700, 100, false);
  EXPECT_NEAR(state().view.x, 0.45, 1e-12);
  EXPECT_FALSE(state().dragging);
}

TEST_F(PictureInput, TheWheelZoomsAroundThePointer) {
  // One notch multiplies the zoom by 1.2; at the window's middle the centre does not move.
  zoom_at(views_, kId, 480, 270, 1);
  auto s = state();
  EXPECT_NEAR(s.view.zoom, 1.2, 1e-12);
  EXPECT_NEAR(s.view.x, 0.5, 1e-12);
  EXPECT_NEAR(s.view.y, 0.5, 1e-12);

  SetUp();
  // Zooming out from the whole picture stops at 1, and 40 notches in stop at 8.
  zoom_at(views_, kId, 480, 270, -1);
  EXPECT_DOUBLE_EQ(state().view.zoom, 1);

  SetUp();
  zoom_at(views_, kId, 480, 270, 40);
  EXPECT_DOUBLE_EQ(state().view.zoom, 8);

  // Near a corner the picture point under the pointer stays under it.
  SetUp();
  // Gives the picture point under a window point: the view's centre plus the offset from the
  // window's middle, as a share of the visible part.
  auto point_under = [&](double x, double y) {
    auto v = state().view;
    auto shown = PictureView::visible(v.zoom, 960, 540, 1920, 1080);
    return std::pair{v.x + shown.x * (x / 960 - 0.5), v.y + shown.y * (y / 540 - 0.5)};
  };
  // A first notch moves the view off its start, so the comparison covers a zoom from an already
  // zoomed view.
  zoom_at(views_, kId, 200, 150, 1);
  const auto before = point_under(200, 150);
  zoom_at(views_, kId, 200, 150, 2.5);
  const auto after = point_under(200, 150);
  EXPECT_NEAR(after.first, before.first, 1e-9);
  EXPECT_NEAR(after.second, before.second, 1e-9);
  // From the whole picture, zooming at the very corner keeps the view at the picture's edge.
  reset_view(views_, kId);
  // Three notches give 1.2³ = 1.728, so about 0.579 of the picture shows; the centre then rests at
  // half of that, about 0.289, with the view touching the edge.
  zoom_at(views_, kId, 0, 0, 3);
  auto corner = state().view;
  auto shown = PictureView::visible(corner.zoom, 960, 540, 1920, 1080);
  EXPECT_NEAR(corner.x, shown.x / 2, 1e-12);
  EXPECT_NEAR(corner.y, shown.y / 2, 1e-12);
}

TEST_F(PictureInput, ResetAndRequestsOverwrite) {
  zoom_at(views_, kId, 100, 100, 3);
  reset_view(views_, kId);
  auto v = state().view;
  EXPECT_EQ(v.zoom, 1);
  EXPECT_EQ(v.x, 0.5);
  request_window_change(views_, kId, PictureRequest::ToggleFullScreen);
  // The state holds a single request, so the later one replaces the earlier.
  request_window_change(views_, kId, PictureRequest::LeaveFullScreen);
  EXPECT_EQ(state().request, PictureRequest::LeaveFullScreen);
  // A window without state ignores everything.
  views_.forget(kId);
  request_window_change(views_, kId, PictureRequest::ToggleFullScreen);
  move(1, 1, false);
  // False also shows that the calls above created no state for the forgotten window.
  EXPECT_FALSE(views_.with(kId, [](PictureWindowState&) {}));
}

}  // namespace
