// The sender encodings chosen from a video track's size, source and codec.
#include <gtest/gtest.h>

#include "room/options/video_encodings.h"

namespace livekit::room {
namespace {

// Compares the encodings chosen for a video track with a table of expected layers. Each case gives
// a size and options; compute_video_encodings turns them into one to three encodings, largest
// first, and the loop checks them one by one. The rid follows from the number of layers: one is
// "q", two are "h" and "q", three are "f", "h" and "q".
struct Layer {
  std::string rid;
  int32_t bitrate;
  double fps;
  double scale;
};

// One row of the table: the input size and options, and the layers expected in output order.
struct Case {
  const char* name;
  uint32_t width, height;
  TrackPublishOptions options;
  std::vector<Layer> layers;
};

// Applies a change to default options, so a row shows just what differs from them.
TrackPublishOptions with(auto&& change) {
  TrackPublishOptions o;
  change(o);
  return o;
}

TEST(VideoEncodingsTest, EncodingsForSizeSourceAndCodec) {
  const auto screen = [](TrackPublishOptions& o) { o.source = track::TrackSource::ScreenShare; };
  // The scale comes from the short side: 1080 / 360 = 3 and 1080 / 180 = 6 for a 1920x1080 camera.
  // The codec lowers the chosen bitrate of the full-size screen layer, 3000000 to 2100000 for AV1
  // and to 2550000 for VP9, while the small layer keeps 150000. An encoding given by the caller is
  // taken as it is.
  const std::vector<Case> cases{
      {"camera 1280x720 vp8", 1280, 720, {}, {{"f", 3000000, 30, 1.0}, {"h", 450000, 20, 2.0}, {"q", 160000, 15, 4.0}}},
      {"camera 1920x1080", 1920, 1080, {}, {{"f", 5000000, 30, 1.0}, {"h", 450000, 20, 3.0}, {"q", 160000, 15, 6.0}}},
      {"camera 640x480", 640, 480, {}, {{"h", 450000, 25, 1.0}, {"q", 225000, 20, 480.0 / 360.0}}},
      {"camera 320x240", 320, 240, {}, {{"q", 225000, 20, 1.0}}},
      {"screen 1920x1080", 1920, 1080, with(screen), {{"h", 3000000, 30, 1.0}, {"q", 150000, 3, 2.0}}},
      {"screen av1", 1920, 1080, with([&](auto& o) { screen(o); o.video_codec = VideoCodec::AV1; }),
       {{"h", 2100000, 30, 1.0}, {"q", 150000, 3, 2.0}}},
      {"screen vp9", 1920, 1080, with([&](auto& o) { screen(o); o.video_codec = VideoCodec::VP9; }),
       {{"h", 2550000, 30, 1.0}, {"q", 150000, 3, 2.0}}},
      {"128x72 av1 rounds in floats", 128, 72, with([](auto& o) { o.video_codec = VideoCodec::AV1; }),
       {{"q", 63000, 15, 1.0}}},
      {"given encoding kept for vp9", 320, 240,
       with([](auto& o) { o.video_codec = VideoCodec::VP9; o.video_encoding = VideoEncoding{1000, 12}; }),
       {{"q", 1000, 12, 1.0}}},
      {"square is 4:3", 1000, 1000, {}, {{"f", 2500000, 30, 1.0}, {"h", 225000, 20, 1000.0 / 360}, {"q", 100000, 15, 1000.0 / 180}}},
      {"simulcast off", 1280, 720, with([](auto& o) { o.simulcast = false; }), {{"q", 3000000, 30, 1.0}}},
      {"zero size", 0, 0, {}, {{"q", 80000, 15, 1.0}}},
      {"last two of three layers", 1000, 1000,
       with([](auto& o) {
         // Of three presets the last two are used. The heights 500 and 200 give 1000 / 500 = 2 and
         // 1000 / 200 = 5, and the larger preset comes first in the output with its own bitrate
         // and frame rate of 3.
         o.simulcast_layers = std::vector<VideoPreset>{{{1, 1}, 100, 100}, {{2, 2}, 200, 200}, {{3, 3}, 500, 500}};
       }),
       {{"f", 2500000, 30, 1.0}, {"h", 3, 3, 2.0}, {"q", 2, 2, 5.0}}},
      {"empty layer list: full size alone", 1280, 720,
       with([](auto& o) { o.simulcast_layers = std::vector<VideoPreset>{}; }), {{"q", 3000000, 30, 1.0}}},
      {"screen below 3 fps keeps the floor", 1920, 1080,
       with([&](auto& o) { screen(o); o.video_encoding = VideoEncoding{9000000, 2}; }),
       {{"h", 9000000, 2, 1.0}, {"q", 150000, 3, 2.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = compute_video_encodings(c.width, c.height, c.options);
    // A wrong count ends the test here, before the loop could index past the shorter list.
    ASSERT_EQ(out.size(), c.layers.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].rid, c.layers[i].rid);
      EXPECT_TRUE(out[i].active);
      EXPECT_EQ(out[i].max_bitrate_bps, c.layers[i].bitrate);
      EXPECT_DOUBLE_EQ(out[i].max_framerate, c.layers[i].fps);
      EXPECT_DOUBLE_EQ(out[i].scale_resolution_down_by, c.layers[i].scale);
      EXPECT_FALSE(out[i].has_scalability_mode);
    }
  }
}

TEST(VideoEncodingsTest, ScalabilityModeGivesOneEncoding) {
  TrackPublishOptions o;
  // Simulcast is still on by default, yet the mode wins: the codec carries the layers inside one
  // stream, so a single full-size encoding goes out, named "q" like any lone layer.
  o.scalability_mode = "L3T3";
  auto out = compute_video_encodings(1280, 720, o);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rid, "q");
  EXPECT_DOUBLE_EQ(out[0].scale_resolution_down_by, 1.0);
  EXPECT_TRUE(out[0].has_scalability_mode);
  EXPECT_EQ(out[0].scalability_mode, "L3T3");
}

}  // namespace
}  // namespace livekit::room
