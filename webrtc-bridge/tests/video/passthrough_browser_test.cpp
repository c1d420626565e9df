// The pass-through encoder end to end: H.264 access units made by libx264 go from our peer
// connection, unchanged, to headless Chromium, which decodes them; Chromium's key-frame requests
// reach the capture side. (Chromium here offers no H.265 decoder: H.265 is tested against our own
// receiver elsewhere.)
#include <gtest/gtest.h>

#include "bridge_with_chromium.h"
#include "encoded_test_source.h"

namespace {

using namespace bridge_test;
using nlohmann::json;

class PassthroughToChromium : public zorv_test::BridgeWithChromium {
 protected:
  // Sends `source` on a send-only video line limited to `mime`, pinned to the pass-through backend.
  void publish(rtc::scoped_refptr<video_test::EncodedTestSource> source, const std::string& mime) {
    publish_pinned(source.get(), "screen", mime);
    if (HasFatalFailure()) return;
    source->start();
  }
};

TEST_F(PassthroughToChromium, H264AccessUnitsAreDecodedAndKeyFrameRequestsComeBack) {
  auto units = video_test::make_h26x_stream(video_test::H26x::kH264, 320, 240, 60, 30);
  ASSERT_EQ(units.size(), 60u);
  // The first access unit handed on is a delta frame: Chromium must ask for a key frame.
  auto source = rtc::make_ref_counted<video_test::EncodedTestSource>(units, 0, 320, 240, 1);
  publish(source, "video/H264");

  const json stats = wait_frames_decoded(30, std::chrono::seconds(30));
  source->stop();
  EXPECT_GE(stats.value("framesDecoded", 0), 30) << stats.dump();
  EXPECT_EQ(stats.value("frameWidth", 0), 320);
  EXPECT_EQ(stats.value("frameHeight", 0), 240);
  EXPECT_EQ(stats.value("mimeType", ""), "video/H264");
  EXPECT_GE(stats.value("keyFramesDecoded", 0), 1);
  EXPECT_GE(stats.value("pliCount", 0) + stats.value("firCount", 0), 1) << stats.dump();
  EXPECT_GE(source->key_frame_requests(), 1);
  EXPECT_TRUE(source->last_rate().pending) << "no rate-control target reached the source";
}

}  // namespace
