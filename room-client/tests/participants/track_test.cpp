// Local audio tracks, muting and the server's description of a track.
#include <gtest/gtest.h>

#include "livekit_ffi/audio_track_source.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "room/track/track.h"

namespace livekit::room::track {
namespace {
namespace lp = livekit_protocol;

// Makes the single peer connection factory these tests share and, with it, local tracks that are
// never published. The tests then look at a track's first state, at how muting reaches both the
// media track and the handlers, and at what an update from the server may change. Copies of a
// track share one inner state, so a change made through one handle shows in the others.
std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory() {
  static auto f = livekit_ffi::create_peer_connection_factory([] { livekit_ffi::PeerConnectionFactoryOptions o; o.loopback_only = true; return o; }());
  return f;
}

LocalAudioTrack make_track() {
  auto source = livekit_ffi::new_audio_track_source({}, 48000, 1, 100);
  auto t = LocalAudioTrack::create_audio_track("microphone", source, factory());
  // ASSERT can be used just in functions that return void, so a helper that returns a track has to
  // use EXPECT.
  EXPECT_TRUE(t);
  return *t;
}

TEST(TrackTest, NewLocalAudioTrack) {
  auto t = make_track();
  EXPECT_EQ(t.sid().value, "TR_unknown");
  EXPECT_EQ(t.name(), "microphone");
  EXPECT_EQ(t.kind(), TrackKind::Audio);
  EXPECT_EQ(t.source(), TrackSource::Unknown);
  EXPECT_FALSE(t.is_muted());
  EXPECT_FALSE(t.transceiver());
  EXPECT_NE(t.rtc_track()->id(), "microphone");  // a random label
  EXPECT_TRUE(t.rtc_track()->enabled());
}

TEST(TrackTest, MuteSwitchesMediaAndCallsHandlerOnce) {
  auto t = make_track();
  int muted = 0, unmuted = 0;
  // The handlers count calls, so the totals at the end show that repeated mutes did not reach
  // them.
  t.inner()->handlers.muted = [&](Track) { ++muted; };
  t.inner()->handlers.unmuted = [&](Track) { ++unmuted; };
  Track track(t);
  // set_muted tells whether the state changed: a new track is already unmuted, so this gives false
  // and calls no handler.
  EXPECT_FALSE(track.set_muted(false));
  EXPECT_TRUE(track.set_muted(true));
  EXPECT_FALSE(t.rtc_track()->enabled());
  EXPECT_FALSE(track.set_muted(true));
  // The media track is enabled by hand while the track stays muted. If a repeated mute touched the
  // media again, the check below would find it disabled.
  t.rtc_track()->set_enabled(true);  // a second mute leaves the media track alone
  EXPECT_FALSE(track.set_muted(true));
  EXPECT_TRUE(t.rtc_track()->enabled());
  t.unmute();
  EXPECT_EQ(muted, 1);
  EXPECT_EQ(unmuted, 1);
  EXPECT_FALSE(t.is_muted());
}

TEST(TrackTest, UpdateInfoTakesServerDescription) {
  auto t = make_track();
  // Muted locally first, while the description below says unmuted: the local state must win.
  t.mute();
  lp::TrackInfo info;
  info.sid = "TR_a";
  info.name = "mic";
  // With these two numbers the kind stays Audio and the source reads Unknown.
  info.type = static_cast<lp::TrackType>(3);
  info.source = static_cast<lp::TrackSource>(7);
  info.muted = false;
  // Three features go in and two are kept; the one given as 42 is dropped without refusing the
  // update.
  info.audio_features = {lp::AudioTrackFeature::TfStereo, static_cast<lp::AudioTrackFeature>(42),
                         lp::AudioTrackFeature::TfNoDtx};
  ASSERT_TRUE(t.update_info(info));
  EXPECT_EQ(t.sid().value, "TR_a");
  EXPECT_EQ(t.name(), "mic");
  EXPECT_EQ(t.kind(), TrackKind::Audio);
  EXPECT_EQ(t.source(), TrackSource::Unknown);
  EXPECT_TRUE(t.is_muted());
  EXPECT_EQ(t.inner()->snapshot().audio_features.size(), 2u);

  info.type = lp::TrackType::Data;
  auto refused = t.update_info(info);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "data tracks are not implemented yet");
  info.type = lp::TrackType::Audio;
  info.sid = "XX_b";
  // The type is valid again, so it is the sid that gets this update refused. The track keeps
  // "TR_a".
  EXPECT_FALSE(t.update_info(info));
  EXPECT_EQ(t.sid().value, "TR_a");
}

TEST(TrackTest, SidDebugForm) { EXPECT_EQ(TrackSid{"TR_x"}.debug(), "TrackSid(\"TR_x\")"); }

}  // namespace
}  // namespace livekit::room::track
