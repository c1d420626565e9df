// A screen share end to end: test pictures encoded by our own H.264 encoder leave as the share's
// pre-encoded track, pass the library's pass-through encoder unchanged and are decoded by
// headless Chromium at the share's size, showing the test picture.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "bridge_with_chromium.h"
#include "video/screen_share_start.h"

namespace {

using namespace bridge_test;
using nlohmann::json;

class ShareToChromium : public zorv_test::BridgeWithChromium {
 protected:
  void TearDown() override {
    if (stop_) stop_->store(true);
    BridgeWithChromium::TearDown();
    unsetenv("ZORV_SHARE");
    unsetenv("ZORV_ENCODER");
  }

  // Publishes the share's source on a send-only H.264 line pinned to the pass-through encoder.
  void publish(const std::shared_ptr<livekit_ffi::VideoTrackSource>& source) {
    publish_pinned(source->rtc_source().get(), "screen_share", "video/H264");
  }

  json analyse(const json& points) { return call_locked("analyseVideo", {{"points", points}}); }

  zorv_call::video::Flag stop_;
};

TEST_F(ShareToChromium, APreEncodedH264ShareIsDecodedByTheBrowser) {
  setenv("ZORV_SHARE", "test", 1);
  setenv("ZORV_ENCODER", "software", 1);
  zorv_call::video::ShareRequest request;
  request.bitrate = 2'000'000;
  request.frame_rate = 30;
  request.max_height = 540;
  request.card = true;
  auto started = zorv_call::video::start_share_capture(std::move(request));
  ASSERT_TRUE(started) << started.error();
  stop_ = started->stop;
  ASSERT_TRUE(started->pre_encoded);
  publish(started->source);

  const json stats = wait_frames_decoded(30, std::chrono::seconds(30));
  EXPECT_GE(stats.value("framesDecoded", 0), 30) << stats.dump();
  EXPECT_EQ(stats.value("frameWidth", 0), 960);
  EXPECT_EQ(stats.value("frameHeight", 0), 540);
  EXPECT_EQ(stats.value("mimeType", ""), "video/H264");
  EXPECT_GE(stats.value("keyFramesDecoded", 0), 1);
  // The pictures are ours, not the library's black stand-in for a buffer it cannot read: the
  // test picture's bands (blue, green, red) at two places.
  const json expected = {{40, 16, 32}, {61, 26, 53}};
  json seen;
  for (int i = 0; i < 20; ++i) {
    seen = analyse({{0.05, 0.9}, {0.9, 0.1}});
    if (seen["pixels"].size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(seen["pixels"].size(), 2u) << seen.dump();
  for (size_t p = 0; p < 2; ++p) {
    const auto& rgb = seen["pixels"][p];
    EXPECT_NEAR(rgb[0].get<int>(), expected[p][2].get<int>(), 16) << seen.dump();
    EXPECT_NEAR(rgb[1].get<int>(), expected[p][1].get<int>(), 16) << seen.dump();
    EXPECT_NEAR(rgb[2].get<int>(), expected[p][0].get<int>(), 16) << seen.dump();
  }
}

}  // namespace
