// The sender's fixed encoder selector: one switch per reported encoder, and a bounded number of
// switches for an encoder that keeps breaking.
#include <gtest/gtest.h>

#include "video_coding/fixed_video_encoder_selector.h"

namespace {

using namespace livekit_ffi;

webrtc::SdpVideoFormat format(const char* backend) {
  webrtc::SdpVideoFormat f("H264", {{"profile-level-id", "42e01f"}});
  if (backend) f.parameters[kVideoEncoderBackendParameter] = backend;
  return f;
}

TEST(FixedEncoderSelector, AsksOnceToSwitchOntoThePinnedBackend) {
  FixedVideoEncoderSelector selector(6);
  EXPECT_FALSE(selector.OnAvailableBitrate(webrtc::DataRate::KilobitsPerSec(300)));  // no current format
  selector.OnCurrentEncoder(format(nullptr));
  auto asked = selector.OnAvailableBitrate(webrtc::DataRate::KilobitsPerSec(300));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->parameters.at(kVideoEncoderBackendParameter), "preencoded");
  EXPECT_EQ(asked->parameters.at("profile-level-id"), "42e01f");
  EXPECT_FALSE(selector.OnResolutionChange(webrtc::RenderResolution(640, 360)));  // already asked
  selector.OnCurrentEncoder(format("preencoded"));
  EXPECT_FALSE(selector.OnAvailableBitrate(webrtc::DataRate::KilobitsPerSec(300)));
  selector.OnCurrentEncoder(format("Preencoded"));  // other case reads as no backend
  EXPECT_TRUE(selector.OnResolutionChange(webrtc::RenderResolution(640, 360)));
}

TEST(FixedEncoderSelector, BrokenEncoderSwitchesAreBounded) {
  FixedVideoEncoderSelector selector(1);
  EXPECT_FALSE(selector.OnEncoderBroken());  // no current format
  selector.OnCurrentEncoder(format("software"));
  for (int i = 0; i < FixedVideoEncoderSelector::kMaxBrokenSwitches; ++i) {
    auto asked = selector.OnEncoderBroken();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->parameters.at(kVideoEncoderBackendParameter), "software");
    selector.OnCurrentEncoder(*asked);
  }
  EXPECT_FALSE(selector.OnEncoderBroken());
}

}  // namespace
