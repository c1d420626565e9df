/*
 * Checks how the video layers announced for a track are derived from its size and its RTP
 * encodings, either one layer per encoding or several from one scalability mode, and how active
 * speakers are ordered by level.
 */
#include "room/video_layers.h"

#include <gtest/gtest.h>

#include "room/speaker_order.h"

namespace livekit::room {
namespace {

using livekit_protocol::VideoQuality;
using Enc = livekit_ffi::RtpEncodingParameters;

// Sets a has_ flag only for a value that was given, so an empty optional means unset and not zero.
Enc enc(std::string rid, std::optional<double> scale, std::optional<int> bitrate, std::optional<std::string> mode = {}) {
  Enc e;
  e.rid = std::move(rid);
  if (scale) e.has_scale_resolution_down_by = true, e.scale_resolution_down_by = *scale;
  if (bitrate) e.has_max_bitrate_bps = true, e.max_bitrate_bps = *bitrate;
  if (mode) e.has_scalability_mode = true, e.scalability_mode = *mode;
  return e;
}

struct Expected {
  VideoQuality q;
  std::uint32_t w, h, bitrate;
};

void expect_layers(const std::vector<livekit_protocol::VideoLayer>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].quality, want[i].q) << i;
    EXPECT_EQ(got[i].width, want[i].w) << i;
    EXPECT_EQ(got[i].height, want[i].h) << i;
    EXPECT_EQ(got[i].bitrate, want[i].bitrate) << i;
    EXPECT_EQ(got[i].rid, "");
    EXPECT_EQ(got[i].ssrc, 0u);
  }
}

TEST(VideoLayers, SpatialLayersOfScalabilityModes) {
  // Only a mode starting with L and a usable number counts, so S3T3 gives 1. Zero and 4294967296,
  // which is 2^32 and too big for 32 bits, fall back to 1 as well.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"L3T3", 3}, {"L1T2", 1}, {"L2T3_KEY", 2}, {"S3T3", 1}, {"L", 1}, {"L0T1", 1}, {"L4294967296", 1}, {"L40", 40}, {"", 1}};
  for (auto [mode, n] : cases) EXPECT_EQ(parse_spatial_layers(mode), n) << mode;
}

TEST(VideoLayers, Derivations) {
  expect_layers(build_video_layers(1280, 720, {}), {{VideoQuality::High, 1280, 720, 0}});
  // One encoding with three spatial layers: each lower layer halves the size, 1280 to 640 to 320,
  // and the bitrate is split evenly, 1500000 / 3 = 500000.
  expect_layers(build_video_layers(1280, 720, {enc("", {}, 1'500'000, "L3T3")}),
                {{VideoQuality::Low, 320, 180, 500'000},
                 {VideoQuality::Medium, 640, 360, 500'000},
                 {VideoQuality::High, 1280, 720, 500'000}});
  expect_layers(build_video_layers(1280, 720, {enc("", {}, {}, "L1T3")}), {{VideoQuality::High, 1280, 720, 0}});
  // With several encodings the rid picks the quality and the scale divides the size, so q gives
  // 1280 / 4 = 320. The encoding without a scale keeps the full size.
  expect_layers(build_video_layers(1280, 720, {enc("q", 4, 150'000), enc("h", 2, 500'000), enc("f", {}, 1'200'000)}),
                {{VideoQuality::Low, 320, 180, 150'000},
                 {VideoQuality::Medium, 640, 360, 500'000},
                 {VideoQuality::High, 1280, 720, 1'200'000}});
  // 1280 / 3 is 426.67 and is rounded down. An empty or unknown rid counts as High.
  expect_layers(build_video_layers(1280, 720, {enc("", 3, {})}), {{VideoQuality::High, 426, 240, 0}});
  expect_layers(build_video_layers(1280, 720, {enc("qq", 1, {})}), {{VideoQuality::High, 1280, 720, 0}});
}

TEST(VideoLayers, ManySpatialLayersNeverShiftPastTheWidth) {
  auto layers = build_video_layers(1280, 720, {enc("", {}, {}, "L40T1")});
  ASSERT_EQ(layers.size(), 40u);
  EXPECT_EQ(layers[0].width, 0u);  // shifted by 39: nothing left, no undefined shift
  EXPECT_EQ(layers[39].width, 1280u);
  EXPECT_EQ(layers[38].quality, VideoQuality::Medium);
}

TEST(SpeakerOrder, QuietestFirstStableAndNanSafe) {
  struct S {
    int id;
    float level;
  };
  // Speakers 1 and 3 are equally loud and must keep their order.
  std::vector<S> s{{1, 0.5f}, {2, 0.2f}, {3, 0.5f}};
  sort_active_speakers(s, [](const S& x) { return x.level; });
  EXPECT_EQ(s[0].id, 2);
  EXPECT_EQ(s[1].id, 1);
  EXPECT_EQ(s[2].id, 3);
  // NaN compares false with every number, which breaks the ordering a sort relies on, so it needs
  // a fixed place; here it comes first.
  std::vector<S> n{{1, 0.3f}, {2, std::nanf("")}, {3, 0.1f}};
  sort_active_speakers(n, [](const S& x) { return x.level; });
  EXPECT_EQ(n[0].id, 2);
}

}  // namespace
}  // namespace livekit::room
