// The AddTrack request, the codec order and the degradation preference of a publish.
#include <gtest/gtest.h>

#include <cstdlib>

#include "room/participant/publish_request.h"

namespace livekit::room::participant {
namespace {
namespace lp = livekit_protocol;
using track::TrackKind;

// Checks the decisions made before a publish touches the network. plan_publish turns a track's
// kind, size and options into an AddTrack request and the sender encodings that go with it;
// separate functions choose the codec order, read the RTX switch from the environment and pick the
// degradation preference. The tests call them with plain values and compare the results, so no
// factory or server is needed.
TEST(PublishRequestTest, AudioDefaults) {
  auto plan = plan_publish("cid", "mic", TrackKind::Audio, false, 0, 0, {}, lp::Encryption::Type::None);
  ASSERT_EQ(plan.encodings.size(), 1u);
  EXPECT_EQ(plan.encodings[0].max_bitrate_bps, 48000);
  // A lone encoding has no rid, as there are no layers to tell apart.
  EXPECT_EQ(plan.encodings[0].rid, "");
  const auto& r = plan.request;
  EXPECT_EQ(r.cid, "cid");
  // The request states these the other way round from the options: dtx and red are on by default,
  // so both disable flags are false.
  EXPECT_FALSE(r.disable_dtx);
  EXPECT_FALSE(r.disable_red);
  EXPECT_FALSE(r.stereo);
  EXPECT_TRUE(r.layers.empty());
  EXPECT_EQ(r.width, 0u);
  EXPECT_TRUE(r.simulcast_codecs.empty());
}

TEST(PublishRequestTest, FeaturesInOrder) {
  TrackPublishOptions o;
  o.stereo = true;
  o.preconnect_buffer = true;
  // The feature list has an order of its own, with the preconnect buffer before stereo, although
  // stereo was set first above.
  auto audio = plan_publish("c", "m", TrackKind::Audio, false, 0, 0, o, lp::Encryption::Type::Gcm).request;
  EXPECT_TRUE(audio.stereo);
  EXPECT_EQ(audio.audio_features,
            (std::vector{lp::AudioTrackFeature::TfPreconnectBuffer, lp::AudioTrackFeature::TfStereo}));
  EXPECT_EQ(audio.encryption, lp::Encryption::Type::Gcm);
  // Encryption alone does not switch RED off.
  EXPECT_FALSE(audio.disable_red);
  // The same options on a video track: stereo is dropped, as it applies to audio, while the
  // preconnect buffer is still announced.
  auto video = plan_publish("c", "v", TrackKind::Video, false, 1280, 720, o, lp::Encryption::Type::None).request;
  EXPECT_FALSE(video.stereo);
  EXPECT_EQ(video.audio_features, (std::vector{lp::AudioTrackFeature::TfPreconnectBuffer}));

  TrackPublishOptions t;
  t.packet_trailer_frame_id = true;
  EXPECT_EQ(plan_publish("c", "v", TrackKind::Video, false, 640, 360, t, {}).request.packet_trailer_features,
            (std::vector{lp::PacketTrailerFeature::PtfFrameId}));
  // With all three set, the order is timestamp, frame id, user data, so the frame id set earlier
  // moves to second place.
  t.packet_trailer_user_timestamp = t.packet_trailer_user_data = true;
  EXPECT_EQ(plan_publish("c", "v", TrackKind::Video, false, 640, 360, t, {}).request.packet_trailer_features,
            (std::vector{lp::PacketTrailerFeature::PtfUserTimestamp, lp::PacketTrailerFeature::PtfFrameId,
                         lp::PacketTrailerFeature::PtfUserData}));
}

TEST(PublishRequestTest, SimulcastCodecEntry) {
  struct Case {
    const char* name;
    bool simulcast;
    std::optional<std::string> mode;
    bool entry;
  };
  // An entry appears when there is more than one spatial layer, from simulcast or from the
  // scalability mode. "L3T3" has three and gets one even with simulcast off; "L1T3" has a single
  // spatial layer and gets none even with simulcast on.
  const std::vector<Case> cases{{"three layers", true, {}, true},
                                {"simulcast off", false, {}, false},
                                {"L3T3 without simulcast", false, "L3T3", true},
                                {"L1T3", true, "L1T3", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPublishOptions o;
    o.simulcast = c.simulcast;
    o.scalability_mode = c.mode;
    // VP9 is not the default codec, so the name in the entry shows that the option was used.
    o.video_codec = VideoCodec::VP9;
    auto plan = plan_publish("cid", "cam", TrackKind::Video, false, 1280, 720, o, {});
    EXPECT_EQ(plan.request.width, 1280u);
    // The size is asserted before the first entry is read; the entry repeats the request's cid and
    // layers.
    ASSERT_EQ(plan.request.simulcast_codecs.size(), c.entry ? 1u : 0u);
    if (c.entry) {
      EXPECT_EQ(plan.request.simulcast_codecs[0].codec, "vp9");
      EXPECT_EQ(plan.request.simulcast_codecs[0].cid, "cid");
      EXPECT_EQ(plan.request.simulcast_codecs[0].layers, plan.request.layers);
    }
  }
}

livekit_ffi::RtpCodecCapability cap(std::string mime, std::string profile = {}) {
  livekit_ffi::RtpCodecCapability c;
  c.mime_type = std::move(mime);
  // The parameter is added just for a given profile, so an empty parameter list marks a codec
  // without one.
  if (!profile.empty()) c.parameters.push_back({"profile-level-id", profile});
  return c;
}

TEST(PublishRequestTest, CodecOrderBaselineFirstThenRtx) {
  // The input puts the 640c1f profile before 42e01f and spells RTX in two ways, so both the
  // sorting and the case-blind match are put to the test.
  const std::vector caps{cap("video/VP8"), cap("video/H264", "640c1f"), cap("video/rtx"), cap("video/H264", "42e01f"),
                         cap("video/red"), cap("video/ulpfec"), cap("video/RTX")};
  // Of seven capabilities four remain: the two H264 entries with 42e01f moved to the front, then
  // both RTX entries in their given order. VP8, red and ulpfec fall away.
  auto order = video_codec_preferences(caps, VideoCodec::H264, true);
  std::vector<std::string> got;
  for (auto& c : order) got.push_back(c.mime_type + (c.parameters.empty() ? "" : ":" + c.parameters[0].value));
  EXPECT_EQ(got, (std::vector<std::string>{"video/H264:42e01f", "video/H264:640c1f", "video/rtx", "video/RTX"}));
  // Without RTX just the two H264 entries are left.
  EXPECT_EQ(video_codec_preferences(caps, VideoCodec::H264, false).size(), 2u);
}

TEST(PublishRequestTest, RtxEnvironment) {
  // The exact text "off" is what disables RTX; other case or a trailing space leaves it on.
  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{{"off", false}, {"OFF", true}, {"off ", true}}) {
    setenv("ZORV_RTX", value, 1);
    EXPECT_EQ(rtx_enabled_from_env(), on) << value;
  }
  // An unset variable means on. Unsetting it also keeps the last value from reaching later tests,
  // as the environment belongs to the whole process.
  unsetenv("ZORV_RTX");
  EXPECT_TRUE(rtx_enabled_from_env());
}

TEST(PublishRequestTest, DegradationPreference) {
  TrackPublishOptions o;
  const std::vector<std::pair<track::TrackSource, DegradationPreference>> cases{
      {track::TrackSource::Camera, DegradationPreference::MaintainFramerate},
      {track::TrackSource::ScreenShare, DegradationPreference::MaintainResolution},
      {track::TrackSource::Unknown, DegradationPreference::Balanced}};
  for (auto [source, want] : cases) {
    o.source = source;
    // The explicit preference set at the end of the previous round would win over the source, so
    // it is cleared before the source's own default is checked.
    o.degradation_preference.reset();
    EXPECT_EQ(degradation_preference_for(o), want);
    // A preference given by the caller overrides the default of each source.
    o.degradation_preference = DegradationPreference::MaintainFramerateAndResolution;
    EXPECT_EQ(degradation_preference_for(o), DegradationPreference::MaintainFramerateAndResolution);
  }
}

}  // namespace
}  // namespace livekit::room::participant
