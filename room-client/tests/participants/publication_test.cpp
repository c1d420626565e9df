// Publications made from and kept in step with the server's track records.
#include <gtest/gtest.h>

#include "room/publication/track_publication.h"

namespace livekit::room::publication {
namespace {
namespace lp = livekit_protocol;

lp::TrackInfo info(std::string sid = "TR_v") {
  lp::TrackInfo i;
  i.sid = std::move(sid);
  i.name = "camera";
  i.type = lp::TrackType::Video;
  i.source = lp::TrackSource::Camera;
  i.width = 1280;
  i.height = 720;
  return i;
}

// Starts without a track, like a publication the server has announced but whose media has not
// arrived.
RemoteTrackPublication remote(lp::TrackInfo i) {
  auto inner = TrackPublication::create(std::move(i), std::nullopt);
  EXPECT_TRUE(inner);
  return RemoteTrackPublication(*inner, std::make_shared<RemotePublicationState>(true));
}

// Has no media behind it, which is enough for checking sids, mutes and subscription state without
// a factory.
track::RemoteTrack remote_track(const std::string& sid) {
  auto t = track::make_remote_track(TrackSid{sid}, "camera", nullptr, nullptr);
  return std::visit([](auto& x) { return track::RemoteTrack(x); }, t);
}

TEST(PublicationTest, SimulcastFromFlagLayersOrCodecs) {
  auto i = info();
  // The simulcast flag is left alone and the track itself lists a single layer; the three layers
  // sit under its one codec.
  i.layers.resize(1);
  i.codecs.resize(1);
  i.codecs[0].layers.resize(3);
  EXPECT_TRUE(remote(i).is_simulcasted());
  EXPECT_FALSE(remote(info()).is_simulcasted());
}

TEST(PublicationTest, OutOfRangeValuesStoredAsDefaults) {
  auto i = info();
  i.encryption = static_cast<lp::Encryption::Type>(3);
  i.source = static_cast<lp::TrackSource>(9);
  i.packet_trailer_features = {lp::PacketTrailerFeature::PtfUserTimestamp, static_cast<lp::PacketTrailerFeature>(5),
                               lp::PacketTrailerFeature::PtfUserData};
  auto p = remote(i);
  // Encryption type 3 is not known here and counts as none, so the track is not taken for an
  // encrypted one.
  EXPECT_FALSE(p.is_encrypted());
  EXPECT_EQ(p.source(), track::TrackSource::Unknown);
  // Of the three features the middle one, 5, is unknown and is dropped, not replaced by a default
  // as single values are.
  EXPECT_EQ(p.packet_trailer_features(), (std::vector<uint8_t>{0, 2}));
}

TEST(PublicationTest, RefusesDataTracksAndBadSids) {
  auto d = info();
  d.type = lp::TrackType::Data;
  auto r = TrackPublication::create(d, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "data tracks are not implemented yet");
  // The type is fine here; the sid alone, which does not start like a track's, makes creation
  // fail.
  EXPECT_FALSE(TrackPublication::create(info("PA_x"), std::nullopt));
}

TEST(PublicationTest, UpdateInfoFiresOnlyOnMuteChange) {
  auto p = remote(info());
  int muted = 0, unmuted = 0;
  p.inner()->handlers->muted.set([&](TrackPublication) { ++muted; });
  p.inner()->handlers->unmuted.set([&](TrackPublication) { ++unmuted; });
  // Repeats the record the publication was made from, so neither handler may fire.
  ASSERT_TRUE(p.update_info(info()));
  EXPECT_EQ(muted + unmuted, 0);
  auto m = info();
  m.muted = true;
  ASSERT_TRUE(p.update_info(m));
  EXPECT_EQ(muted, 1);
  EXPECT_EQ(unmuted, 0);
  EXPECT_TRUE(p.is_muted());
}

TEST(PublicationTest, SetTrackTakesSidAndForwardsMutesUntilCleared) {
  auto p = remote(info());
  int muted = 0;
  p.inner()->handlers->muted.set([&](TrackPublication) { ++muted; });
  auto t = remote_track("TR_other");
  int subscribed = 0, unsubscribed = 0;
  p.remote()->handlers.subscribed.set([&](RemoteTrackPublication, track::RemoteTrack) { ++subscribed; });
  p.remote()->handlers.unsubscribed.set([&](RemoteTrackPublication, track::RemoteTrack) { ++unsubscribed; });
  p.set_track(t);
  // The publication started as TR_v and takes over the sid of the track it is given.
  EXPECT_EQ(p.sid().value, "TR_other");
  EXPECT_EQ(p.subscription_status(), SubscriptionStatus::Subscribed);
  EXPECT_TRUE(t.to_track().set_muted(true));
  EXPECT_EQ(muted, 1);
  // Without a track the status returns to Desired, since the subscription is still wanted.
  // Clearing also cuts the link that forwards the track's mutes.
  p.set_track(std::nullopt);
  EXPECT_EQ(p.subscription_status(), SubscriptionStatus::Desired);
  // The track is still muted from before, so it is unmuted first to make the next call a real
  // change. Had the link survived, `muted` would now be 2.
  EXPECT_TRUE(t.to_track().set_muted(false));
  EXPECT_TRUE(t.to_track().set_muted(true));
  EXPECT_EQ(muted, 1);
  EXPECT_EQ(subscribed, 1);
  EXPECT_EQ(unsubscribed, 1);
}

TEST(PublicationTest, RemoteRequestsNeedTrackOrSimulcast) {
  auto p = remote(info());
  int enabled = 0, quality = 0, size = 0;
  p.remote()->handlers.enabled_status_changed.set([&](RemoteTrackPublication, bool) { ++enabled; });
  p.remote()->handlers.video_quality_changed.set([&](RemoteTrackPublication, VideoQuality) { ++quality; });
  p.remote()->handlers.video_dimensions_changed.set([&](RemoteTrackPublication, uint32_t, uint32_t) { ++size; });
  // There is no track to switch, so the handler is not called.
  p.set_enabled(false);
  p.set_video_quality(VideoQuality::Low);  // not simulcasted: only a warning
  p.set_video_dimensions(320, 180);        // no track
  EXPECT_EQ(enabled + quality + size, 0);
  // The refused 320 by 180 request leaves no trace: the size is still the one from the server's
  // record.
  EXPECT_EQ(p.dimension(), (std::pair<uint32_t, uint32_t>{1280, 720}));
}

}  // namespace
}  // namespace livekit::room::publication
