// Publish option defaults and the texts of room errors.
#include <gtest/gtest.h>

#include "room/options/publish_options.h"
#include "room/options/room_error.h"

namespace livekit::room {
namespace {

// Fixes what a caller gets without setting anything, and the texts that others may match on:
// option defaults, codec names and error messages. The tests build plain values and compare them;
// they use no connection and share no state.
TEST(PublishOptionsTest, Defaults) {
  const TrackPublishOptions o;
  EXPECT_FALSE(o.video_encoding);
  EXPECT_FALSE(o.audio_encoding);
  EXPECT_EQ(o.stream, "");
  EXPECT_FALSE(o.simulcast_layers);
  EXPECT_FALSE(o.scalability_mode);
  // Each pair holds a label and whether the flag has its expected default. Flags that must be off
  // are negated, so true means correct in each row: dtx, red and simulcast are on, the other five
  // off.
  const std::vector<std::pair<const char*, bool>> flags{
      {"dtx", o.dtx}, {"red", o.red}, {"simulcast", o.simulcast}, {"stereo", !o.stereo},
      {"preconnect_buffer", !o.preconnect_buffer}, {"trailer user timestamp", !o.packet_trailer_user_timestamp},
      {"trailer frame id", !o.packet_trailer_frame_id}, {"trailer user data", !o.packet_trailer_user_data}};
  // The label goes into the failure message, since the line number would be the same for each
  // flag.
  for (const auto& [name, ok] : flags) EXPECT_TRUE(ok) << name;
  EXPECT_EQ(o.video_codec, VideoCodec::VP8);
  EXPECT_EQ(o.source, track::TrackSource::Unknown);
  EXPECT_FALSE(o.degradation_preference);
  EXPECT_EQ(o.video_encoder_backend, VideoEncoderBackend::Auto);
}

TEST(PublishOptionsTest, CodecNames) {
  // Each codec has two spellings: the lower-case one that wire_name gives and the upper-case one
  // from enum_name.
  const std::vector<std::tuple<VideoCodec, const char*, const char*>> names{
      {VideoCodec::VP8, "vp8", "VP8"}, {VideoCodec::H264, "h264", "H264"}, {VideoCodec::VP9, "vp9", "VP9"},
      {VideoCodec::AV1, "av1", "AV1"}, {VideoCodec::H265, "h265", "H265"}};
  for (const auto& [codec, wire, text] : names) {
    EXPECT_EQ(wire_name(codec), wire);
    EXPECT_EQ(enum_name(codec), text);
  }
}

TEST(RoomErrorTest, Texts) {
  // The prefix tells where an error came from: "engine", "request error", "room failure" or "rtc".
  // An engine error keeps its own kind behind the prefix.
  EXPECT_EQ(RoomError(rtc_engine::EngineError::connection("engine is closed")).to_string(),
            "engine: connection error: engine is closed");
  EXPECT_EQ(RoomError(rtc_engine::EngineError::internal("track already published")).to_string(),
            "engine: internal error: track already published");
  EXPECT_EQ(RoomError(RoomError::Request{livekit_protocol::RequestResponse::Reason::NotAllowed, "no"}).to_string(),
            "request error: NotAllowed - no");
  // These two kinds carry no data, so their text is fixed and has no prefix.
  EXPECT_EQ(RoomError(RoomError::TrackAlreadyPublished{}).to_string(),
            "this track or a track of the same source is already published");
  EXPECT_EQ(RoomError(RoomError::AlreadyClosed{}).to_string(), "already closed");
  EXPECT_EQ(RoomError::internal("x").to_string(), "room failure: x");
  EXPECT_EQ(RoomError::rtc(rtc_engine::RtcErrorType::Internal, "get_stats cancelled").to_string(),
            "rtc: an RtcError occurred: Internal - get_stats cancelled");
}

}  // namespace
}  // namespace livekit::room
