// The encoder selector that keeps a video sender on one backend.
#include <gtest/gtest.h>

#include "livekit_ffi/fixed_video_encoder_selector.h"

namespace {

using livekit_ffi::FixedVideoEncoderSelector;
using livekit_ffi::video_encoder_backend_of;
using webrtc::SdpVideoFormat;

// The key is made a std::string once, since the format's parameter map is keyed by strings.
const std::string kParam(livekit_ffi::kVideoEncoderBackendParameter);

SdpVideoFormat vp8(std::optional<std::string> backend = std::nullopt) {
  SdpVideoFormat f("VP8");
  if (backend) f.parameters[kParam] = *backend;
  return f;
}

const webrtc::DataRate kRate = webrtc::DataRate::KilobitsPerSec(500);
const webrtc::RenderResolution kResolution(640, 480);

TEST(EncoderBackend, NamesAndReading) {
  const char* names[] = {"auto", "software", "hardware", "nvenc", "vaapi", "videotoolbox", "preencoded"};
  // A backend's number is its index in this list, so 3 is "nvenc"; 7 is one past the end and has
  // the empty name.
  for (uint32_t v = 0; v < 7; ++v) EXPECT_EQ(livekit_ffi::video_encoder_backend_name(v), names[v]);
  EXPECT_EQ(livekit_ffi::video_encoder_backend_name(7), "");
  for (uint32_t v = 1; v < 7; ++v) EXPECT_EQ(video_encoder_backend_of(vp8(names[v])), v) << names[v];
  // "auto" has a number but reads back as no backend. The match is exact, so a capital letter or a
  // trailing space is enough to miss.
  for (const char* none : {"auto", "Hardware", "", "software "})
    EXPECT_EQ(video_encoder_backend_of(vp8(none)), std::nullopt) << none;
  // The length of 6 keeps the NUL after the five letters, so a comparison that stopped at the
  // terminator would wrongly match here.
  EXPECT_EQ(video_encoder_backend_of(vp8(std::string("vaapi\0", 6))), std::nullopt);
  EXPECT_EQ(video_encoder_backend_of(vp8()), std::nullopt);
}

TEST(FixedEncoderSelector, AsksOnceForTheBackendWhenTheEncoderLacksIt) {
  FixedVideoEncoderSelector selector(3);
  auto current = vp8();
  // An unrelated parameter shows that the request is the current format with only the backend
  // changed.
  current.parameters["profile"] = "1";
  selector.OnCurrentEncoder(current);
  auto asked = selector.OnAvailableBitrate(kRate);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->name, "VP8");
  EXPECT_EQ(asked->parameters.at(kParam), "nvenc");
  EXPECT_EQ(asked->parameters.at("profile"), "1");
  // The one request per report is shared by both callbacks: asking on bitrate also silences the
  // resolution change.
  EXPECT_FALSE(selector.OnAvailableBitrate(kRate));
  EXPECT_FALSE(selector.OnResolutionChange(kResolution));
  // A new report without the backend starts over, and a resolution change asks this time.
  selector.OnCurrentEncoder(vp8("software"));
  auto again = selector.OnResolutionChange(kResolution);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->parameters.at(kParam), "nvenc");  // overwritten
}

TEST(FixedEncoderSelector, QuietWhileOnTheBackendOrWithoutAnEncoder) {
  FixedVideoEncoderSelector selector(2);
  // Until an encoder is reported there is no format to build a request from, so even a broken
  // encoder gets no answer.
  EXPECT_FALSE(selector.OnAvailableBitrate(kRate));
  EXPECT_FALSE(selector.OnResolutionChange(kResolution));
  EXPECT_FALSE(selector.OnEncoderBroken());
  selector.OnCurrentEncoder(vp8("hardware"));
  EXPECT_FALSE(selector.OnAvailableBitrate(kRate));
  EXPECT_FALSE(selector.OnResolutionChange(kResolution));
  // Another case is another name: it asks.
  selector.OnCurrentEncoder(vp8("Hardware"));
  EXPECT_TRUE(selector.OnAvailableBitrate(kRate));
}

TEST(FixedEncoderSelector, ABrokenEncoderIsReplacedEvenOnTheBackend) {
  FixedVideoEncoderSelector selector(6);
  selector.OnCurrentEncoder(vp8("preencoded"));
  // Unlike the other two callbacks, a broken encoder is answered each time, not once per report.
  for (int i = 0; i < 2; ++i) {
    auto asked = selector.OnEncoderBroken();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->parameters.at(kParam), "preencoded");
  }
  EXPECT_FALSE(selector.OnAvailableBitrate(kRate));
}

}  // namespace
