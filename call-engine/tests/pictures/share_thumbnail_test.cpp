// Share thumbnails: the reduction of captured frames, and PNG thumbnails of real windows and the
// screen of the test's X display.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <modules/desktop_capture/desktop_frame.h>

#include "livekit_ffi/desktop_capturer.h"
#include "other_window.h"
#include "pictures/share_thumbnail.h"
#include "png_reader.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>

namespace {

using namespace zorv_call;
using zorv_test::OtherWindow;
using webrtc_bridge::desktop_capturer::ffi::CaptureResult;

// Solid-colour frames go straight into on_thumbnail_frame to pin down the size division, the
// channel order and when the slot stays empty. The X11 tests then run share_thumbnail on real
// sources and check the PNG it returns through read_png. Window tests first poll listed_window,
// because a new window takes time to be listed and drawn. Without DISPLAY the fixture skips the
// X11 tests, while the frame tests still run.
std::unique_ptr<livekit_ffi::DesktopFrame> frame_of(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  auto frame = std::make_unique<webrtc::BasicDesktopFrame>(webrtc::DesktopSize(w, h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* px = frame->GetFrameDataAtPos(webrtc::DesktopVector(x, y));
      px[0] = b;
      px[1] = g;
      px[2] = r;
      px[3] = 0;
    }
  return std::make_unique<livekit_ffi::DesktopFrame>(std::move(frame));
}

TEST(ThumbnailFrame, ReducedByAnIntegerDivisor) {
  struct Case {
    int w, h;
    uint32_t tw, th;
  };
  // The divisor is the width over 400, rounded up, and both sides are divided by it with the
  // remainder dropped. 2560 gives 7, so 2560 x 1440 becomes 365 x 205; 401 gives 2, so 200 x 150.
  // At 2000 x 3 the divisor 5 leaves height 0.
  for (auto c : std::vector<Case>{{1920, 1080, 384, 216}, {2560, 1440, 365, 205}, {400, 300, 400, 300},
                                  {401, 300, 200, 150}, {2000, 3, 400, 0}}) {
    ThumbnailSlot slot;
    on_thumbnail_frame(slot, CaptureResult::Succeeded, frame_of(c.w, c.h, 10, 20, 30).get());
    ASSERT_TRUE(slot.pixels) << c.w;
    EXPECT_EQ(slot.width, c.tw) << c.w;
    EXPECT_EQ(slot.height, c.th) << c.w;
    ASSERT_EQ(slot.pixels->size(), size_t(c.tw) * c.th * 4);
    // The 400 x 0 case stores a vector that is present but empty, so there is no first pixel to
    // read.
    if (!slot.pixels->empty()) {
      // The frame holds blue, green, red and a zero fourth byte; the slot holds red, green, blue
      // and an opaque alpha.
      EXPECT_EQ((std::vector<uint8_t>(slot.pixels->begin(), slot.pixels->begin() + 4)),
                (std::vector<uint8_t>{30, 20, 10, 255}));
    }
  }
}

TEST(ThumbnailFrame, FailuresAndTinyFramesStoreNothing) {
  ThumbnailSlot slot;
  on_thumbnail_frame(slot, CaptureResult::ErrorTemporary, frame_of(100, 100, 0, 0, 0).get());
  on_thumbnail_frame(slot, CaptureResult::Succeeded, nullptr);
  // One slot serves all three calls, so pixels stored by any of them would fail the check below.
  on_thumbnail_frame(slot, CaptureResult::Succeeded, frame_of(1, 100, 0, 0, 0).get());
  EXPECT_FALSE(slot.pixels);
  // A later frame replaces one not yet taken.
  on_thumbnail_frame(slot, CaptureResult::Succeeded, frame_of(10, 10, 0, 0, 1).get());
  on_thumbnail_frame(slot, CaptureResult::Succeeded, frame_of(20, 10, 0, 0, 2).get());
  EXPECT_EQ(slot.width, 20u);
  // Byte 0 is red: 2 comes from the second frame, 1 would be left from the first.
  EXPECT_EQ((*slot.pixels)[0], 2);
}

// The window's id as the window capturer lists it.
std::optional<uint64_t> listed_window(const std::string& title) {
  auto capturer = livekit_ffi::new_desktop_capturer({.source_type = 1, .include_cursor = true});
  if (!capturer) return std::nullopt;
  // The first source with this title wins. An empty result also covers a window not listed yet, so
  // callers try again.
  for (const auto& source : capturer->get_source_list())
    if (source.title == title) return static_cast<uint64_t>(source.id);
  return std::nullopt;
}

struct ShareThumbnailX11 : ::testing::Test {
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  }
};

TEST_F(ShareThumbnailX11, AWindowGivesAPngOfItsReducedSizeAndColour) {
  OtherWindow window("zorv thumbnail test", "3060c0", 401, 300);
  // Away from the centre, where the pointer of a fresh X server is drawn.
  const size_t middle = (30 * 200 + 20) * 4;
  const std::vector<uint8_t> colour = {0x30, 0x60, 0xc0, 255};
  picture_test::PngFacts facts;
  // The window manager adopts and maps the window first; until then its capture is blank.
  for (int attempt = 0; attempt < 40; ++attempt) {
    window.raise();
    const auto id = listed_window("zorv thumbnail test");
    if (!id) {
      usleep(50'000);
      continue;
    }
    auto png = share_thumbnail(1, *id);
    // Once the window is listed a PNG must come at every attempt; only a wrong colour is tried
    // again.
    ASSERT_TRUE(png);
    facts = picture_test::read_png(*png);
    // The size is checked first, since the iterators would otherwise run past a smaller picture.
    // If the colour never matches, facts keeps the last attempt for the checks below.
    if (facts.rgba.size() > middle + 4 && std::vector<uint8_t>(facts.rgba.begin() + middle,
                                                               facts.rgba.begin() + middle + 4) == colour)
      break;
    usleep(50'000);
  }
  ASSERT_TRUE(facts.signature_ok);
  EXPECT_EQ(facts.width, 200u);
  EXPECT_EQ(facts.height, 150u);
  EXPECT_EQ(facts.colour_type, 6);
  ASSERT_EQ(facts.rgba.size(), 200u * 150 * 4);
  EXPECT_EQ((std::vector<uint8_t>(facts.rgba.begin() + middle, facts.rgba.begin() + middle + 4)), colour);
}

TEST_F(ShareThumbnailX11, TheScreenGivesAPngAtMostFourHundredWide) {
  auto capturer = livekit_ffi::new_desktop_capturer({.source_type = 0, .include_cursor = true});
  ASSERT_TRUE(capturer);
  auto screens = capturer->get_source_list();
  ASSERT_FALSE(screens.empty());
  capturer.reset();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  const int sw = DisplayWidth(display, DefaultScreen(display)), sh = DisplayHeight(display, DefaultScreen(display));
  XCloseDisplay(display);
  auto png = share_thumbnail(0, static_cast<uint64_t>(screens.front().id));
  ASSERT_TRUE(png);
  auto facts = picture_test::read_png(*png);
  // Rounds up: a screen 1920 wide gives 2319 / 400 = 5 and a width of 384, one 400 wide gives 1
  // and keeps its size. The expectation needs the first listed screen to span the whole X screen.
  const int d = std::max((sw + 399) / 400, 1);
  EXPECT_EQ(facts.width, uint32_t(sw / d));
  EXPECT_EQ(facts.height, uint32_t(sh / d));
}

TEST_F(ShareThumbnailX11, UnknownSourcesAndKindsGiveNone) {
  // X resource ids have their top three bits clear, so no window can carry this one.
  EXPECT_FALSE(share_thumbnail(1, 0xfffffff0ull));
  EXPECT_FALSE(share_thumbnail(2, 0));
  EXPECT_FALSE(share_thumbnail(7, 0));
}

TEST_F(ShareThumbnailX11, AWindowOfZeroThumbnailHeightGivesNone) {
  OtherWindow window("zorv flat window", "ff0000", 2000, 3);
  std::optional<uint64_t> id;
  for (int attempt = 0; attempt < 40 && !id; ++attempt) {
    window.raise();
    if (!(id = listed_window("zorv flat window"))) usleep(50'000);
  }
  ASSERT_TRUE(id);
  // 2000 / 5 is 400 but 3 / 5 is 0: the frame step stores empty pixels for this shape, and
  // share_thumbnail gives no PNG.
  EXPECT_FALSE(share_thumbnail(1, *id, {.tries = 5}));
}

}  // namespace
