// The desktop capturer on the test's X display: another program's window with a known title and
// colour is listed, this process's own windows are not, and captured frames hold the colour.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "livekit_ffi/desktop_capturer.h"
#include "other_window.h"

// Last: Xlib's macros (None, Success, ...) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace livekit_ffi;
using webrtc_bridge::desktop_capturer::ffi::CaptureResult;
using zorv_test::OtherWindow;

bool has_display() { return std::getenv("DISPLAY") != nullptr; }

struct Results : webrtc_bridge::desktop_capturer::ffi::DesktopCapturerCallback {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<CaptureResult, std::unique_ptr<DesktopFrame>>> results;
  void on_capture_result(CaptureResult result, std::unique_ptr<DesktopFrame> frame) override {
    {
      std::lock_guard lock(mutex);
      results.emplace_back(result, std::move(frame));
    }
    changed.notify_all();
  }
};

// Captures until a successful frame arrives (the first of an X11 capturer may be temporary).
std::unique_ptr<DesktopFrame> capture_one(DesktopCapturer& capturer, Results& results) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    capturer.capture_frame();  // delivered on this thread
    std::lock_guard lock(results.mutex);
    if (!results.results.empty() && results.results.back().first == CaptureResult::Succeeded)
      return std::move(results.results.back().second);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// B, G, R of a frame's pixel.
std::array<int, 3> pixel(const DesktopFrame& frame, int x, int y) {
  const uint8_t* p = frame.data() + y * frame.stride() + x * 4;
  return {p[0], p[1], p[2]};
}

TEST(DesktopCapturer, GenericTypeMakesNoCapturer) {
  EXPECT_EQ(new_desktop_capturer({.source_type = 2}), nullptr);
  EXPECT_EQ(new_desktop_capturer({.source_type = 7}), nullptr);
}

TEST(DesktopCapturer, ListsAnotherProgramsWindowButNotOurs) {
  if (!has_display()) GTEST_SKIP() << "needs an X display (scripts/with-display)";
  OtherWindow other("zorv capture test window", "ff8000", 200, 120);

  // A window of this very process, marked as ours the usual way.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  Window own = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
  XStoreName(display, own, "zorv own window");
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(display, own, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display, own);
  XSync(display, False);

  auto capturer = new_desktop_capturer({.source_type = 1});
  ASSERT_TRUE(capturer);
  std::vector<DesktopSource> sources;
  bool found = false;
  for (int attempt = 0; attempt < 100 && !found; ++attempt) {  // the window manager adopts it first
    sources = capturer->get_source_list();
    for (const auto& s : sources) found |= s.title == "zorv capture test window";
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(found);
  for (const auto& s : sources) EXPECT_NE(s.title, "zorv own window");

  // Its picture through the window capturer.
  int64_t id = 0;
  for (const auto& s : sources)
    if (s.title == "zorv capture test window") id = s.id;
  ASSERT_TRUE(capturer->select_source(id));
  auto results = std::make_shared<Results>();
  capturer->start(std::make_unique<webrtc_bridge::desktop_capturer::ffi::DesktopCapturerCallbackWrapper>(results));
  std::unique_ptr<DesktopFrame> frame;
  std::array<int, 3> centre{};
  for (int attempt = 0; attempt < 20; ++attempt) {
    other.raise();
    frame = capture_one(*capturer, *results);
    ASSERT_TRUE(frame);
    ASSERT_FALSE(frame->is_null());
    centre = pixel(*frame, 100, 60);
    if (centre == std::array<int, 3>{0x00, 0x80, 0xff}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(frame->width(), 200);
  EXPECT_EQ(frame->height(), 120);
  EXPECT_GE(frame->stride(), 200 * 4);
  EXPECT_EQ(centre, (std::array<int, 3>{0x00, 0x80, 0xff}));

  XDestroyWindow(display, own);
  XCloseDisplay(display);
}

TEST(DesktopCapturer, ScreenFrameShowsWhatTheWindowDrew) {
  if (!has_display()) GTEST_SKIP() << "needs an X display (scripts/with-display)";
  OtherWindow other("zorv screen test window", "2040c0", 160, 100);

  auto capturer = new_desktop_capturer({.source_type = 0});
  ASSERT_TRUE(capturer);
  auto screens = capturer->get_source_list();
  ASSERT_FALSE(screens.empty());
  ASSERT_TRUE(capturer->select_source(screens[0].id));

  // Where the window manager put it.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display, other.id(), DefaultRootWindow(display), 0, 0, &x, &y, &child);
  const int screen_width = DisplayWidth(display, DefaultScreen(display));
  const int screen_height = DisplayHeight(display, DefaultScreen(display));
  XCloseDisplay(display);

  auto results = std::make_shared<Results>();
  capturer->start(std::make_unique<webrtc_bridge::desktop_capturer::ffi::DesktopCapturerCallbackWrapper>(results));
  std::unique_ptr<DesktopFrame> frame;
  std::array<int, 3> inside{};
  for (int attempt = 0; attempt < 20; ++attempt) {  // until the window is on screen, on top
    other.raise();
    frame = capture_one(*capturer, *results);
    ASSERT_TRUE(frame);
    inside = pixel(*frame, x + 80, y + 50);
    if (inside == std::array<int, 3>{0xc0, 0x40, 0x20}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(frame->width(), screen_width);
  EXPECT_EQ(frame->height(), screen_height);
  EXPECT_EQ(inside, (std::array<int, 3>{0xc0, 0x40, 0x20}));
  EXPECT_EQ(pixel(*frame, x + 1, y + 1), (std::array<int, 3>{0xc0, 0x40, 0x20}));
}

// The pointer over a solid window: drawn into the frame only when the cursor is asked for.
TEST(DesktopCapturer, CursorIsDrawnInOnlyWhenAsked) {
  if (!has_display()) GTEST_SKIP() << "needs an X display (scripts/with-display)";
  OtherWindow other("zorv cursor test window", "ffffff", 120, 120);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display, other.id(), DefaultRootWindow(display), 0, 0, &x, &y, &child);
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x + 60, y + 60);
  XSync(display, False);

  // Pixels of the window's area that are not its white.
  auto marked = [&](bool include_cursor) {
    auto capturer = new_desktop_capturer({.source_type = 0, .include_cursor = include_cursor});
    EXPECT_TRUE(capturer);
    if (!capturer) return -1;
    capturer->select_source(capturer->get_source_list().at(0).id);
    auto results = std::make_shared<Results>();
    capturer->start(std::make_unique<webrtc_bridge::desktop_capturer::ffi::DesktopCapturerCallbackWrapper>(results));
    int count = -1;
    const bool want_marks = include_cursor;
    for (int attempt = 0; attempt < 20; ++attempt) {  // until the window is on top, the pointer on it
      other.raise();
      XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x + 60, y + 60);
      XSync(display, False);
      auto frame = capture_one(*capturer, *results);
      if (!frame) return -1;
      count = 0;
      for (int dy = 0; dy < 120; ++dy)
        for (int dx = 0; dx < 120; ++dx) count += pixel(*frame, x + dx, y + dy) != std::array<int, 3>{0xff, 0xff, 0xff};
      if ((count > 10) == want_marks && (want_marks || count == 0)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return count;
  };
  EXPECT_EQ(marked(false), 0);
  EXPECT_GT(marked(true), 10);
  XCloseDisplay(display);
}

// Windows that vanish while the window tree is walked cost an X error, never the process.
TEST(DesktopCapturer, ListingSurvivesWindowsGoingAway) {
  if (!has_display()) GTEST_SKIP() << "needs an X display (scripts/with-display)";
  auto capturer = new_desktop_capturer({.source_type = 1});
  ASSERT_TRUE(capturer);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    Display* display = XOpenDisplay(nullptr);
    while (!stop) {
      Window windows[8];
      for (auto& w : windows) {
        w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 20, 20, 0, 0, 0);
        XMapWindow(display, w);
      }
      XSync(display, False);
      for (auto w : windows) XDestroyWindow(display, w);
      XSync(display, False);
    }
    XCloseDisplay(display);
  });
  const uint64_t before = desktop_capture_x_errors();
  for (int i = 0; i < 20000 && desktop_capture_x_errors() == before; ++i) capturer->get_source_list();
  stop = true;
  churn.join();
  EXPECT_GT(desktop_capture_x_errors(), before) << "no window went away mid-walk";
}

TEST(DesktopCapturer, ResultsBeforeStartAreDiscarded) {
  if (!has_display()) GTEST_SKIP() << "needs an X display (scripts/with-display)";
  auto capturer = new_desktop_capturer({.source_type = 0});
  ASSERT_TRUE(capturer);
  // The library's callback before any engine callback is set: the frame is freed, nothing breaks.
  capturer->OnCaptureResult(webrtc::DesktopCapturer::Result::SUCCESS,
                            std::make_unique<webrtc::BasicDesktopFrame>(webrtc::DesktopSize(4, 4)));
  auto results = std::make_shared<Results>();
  capturer->start(std::make_unique<webrtc_bridge::desktop_capturer::ffi::DesktopCapturerCallbackWrapper>(results));
  // A failure reaches the engine with its code and a frame holding nothing.
  capturer->OnCaptureResult(webrtc::DesktopCapturer::Result::ERROR_TEMPORARY, nullptr);
  capturer->OnCaptureResult(webrtc::DesktopCapturer::Result::ERROR_PERMANENT, nullptr);
  ASSERT_EQ(results->results.size(), 2u);
  EXPECT_EQ(results->results[0].first, CaptureResult::ErrorTemporary);
  EXPECT_TRUE(results->results[0].second->is_null());
  EXPECT_EQ(results->results[0].second->width(), 0);
  EXPECT_EQ(results->results[1].first, CaptureResult::ErrorPermanent);
}

}  // namespace
