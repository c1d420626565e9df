// Capture of a real window of another process on the card while the window goes away at each
// step, and while other threads of the process catch X errors of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "gpu_share/x11_card_capture.h"
#include "livekit_ffi/desktop_capturer.h"
#include "test_window.h"

// Last: the X headers' macros take names the headers above use.
#include "window_manager.h"

namespace zorv_call::gpu_share {
namespace {

using video::TestWindow;

std::optional<zorv_win_encoder::CardDevice> card_device() {
  auto device = zorv_win_encoder::CardDevice::create();
  if (!device) return std::nullopt;
  return std::move(*device);
}

// The window list of the library's capturer is walked over and over: each walk and each of its
// window checks catches X errors, setting and restoring the process's X error handler.
class OtherCatches {
 public:
  OtherCatches() {
    thread_ = std::thread([this] {
      auto capturer = livekit_ffi::new_desktop_capturer({.source_type = 1});
      while (!stop_ && capturer) {
        capturer->get_source_list();
        walks_.fetch_add(1);
      }
    });
  }
  ~OtherCatches() {
    stop_ = true;
    thread_.join();
  }
  int walks() const { return walks_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> walks_{0};
  std::thread thread_;
};

// A window that went before the capture opened is refused at once; its capture lets go of a
// window that is no more. Neither may end the process, whatever another thread catches meanwhile.
TEST(X11CardCapture, AWindowThatWentIsRefusedWhileOtherThreadsCatchXErrors) {
  auto device = card_device();
  if (!device) GTEST_SKIP() << "no graphics card";
  ASSERT_TRUE(video::window_manager_manages());
  TestWindow window("zorv gone window", 160, 120, false);
  const uint64_t gone = window.id();
  window.destroy_window();
  OtherCatches others;
  for (int i = 0; i < 300 || others.walks() < 50; ++i) {
    auto capture = X11CardCapture::open(*device, CaptureMode::Window, gone);
    ASSERT_FALSE(capture);
    EXPECT_NE(capture.error().text().find("the window is gone"), std::string::npos) << capture.error().text();
  }
}

enum class CloseAt : uint8_t { AfterOpen, AfterFirstFrame, BeforeDestruction };

struct Step {
  const char* name;
  CloseAt close_at;
};

void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

class WindowGoesAway : public ::testing::TestWithParam<Step> {};

// The window closes while it is captured: the capture says so and lets it go without an error
// ending the process, with other threads catching X errors of their own meanwhile.
TEST_P(WindowGoesAway, TheCaptureEndsAndTheProcessGoesOn) {
  auto device = card_device();
  if (!device) GTEST_SKIP() << "no graphics card";
  ASSERT_TRUE(video::window_manager_manages());
  OtherCatches others;
  for (int round = 0; round < 10; ++round) {
    TestWindow window("zorv closing window", 160, 120, true);
    auto capture = X11CardCapture::open(*device, CaptureMode::Window, window.id());
    ASSERT_TRUE(capture) << capture.error().text();
    const CloseAt at = GetParam().close_at;
    if (at == CloseAt::AfterOpen) window.destroy_window();
    bool framed = false;
    for (int i = 0; i < 2000 && !framed && !(*capture)->closed(); ++i) {
      auto frame = (*capture)->next_frame();
      if (!frame) break;  // the window went between two requests
      framed = frame->has_value();
      if (!framed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (at == CloseAt::AfterOpen) continue;
    EXPECT_TRUE(framed);
    window.destroy_window();
    if (at == CloseAt::AfterFirstFrame) {
      bool closed = false;
      for (int i = 0; i < 2000 && !closed; ++i) {
        (void)(*capture)->next_frame();
        closed = (*capture)->closed();
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(closed);
    }
    // BeforeDestruction: the capture goes before it has read that the window went.
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, WindowGoesAway,
                         ::testing::Values(Step{"AfterOpen", CloseAt::AfterOpen},
                                           Step{"AfterFirstFrame", CloseAt::AfterFirstFrame},
                                           Step{"BeforeDestruction", CloseAt::BeforeDestruction}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv_call::gpu_share
