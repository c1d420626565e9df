// Participants kept in step with the server: record, handlers, publications and encryption.
#include <gtest/gtest.h>

#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/video_track_source.h"
#include "room/participant/participant.h"

namespace livekit::room::participant {
namespace {
namespace lp = livekit_protocol;

// Has no engine behind it, so the tests drive it through update_info and direct calls alone. The
// sid and identity are the ones base_info uses.
RemoteParticipant make_remote() {
  ParticipantInner::Create c;
  c.sid = ParticipantSid{"PA_a"};
  c.identity = ParticipantIdentity{"alice"};
  return RemoteParticipant(ParticipantInner::create(std::move(c)), std::make_shared<RemoteParticipantState>(true));
}

lp::ParticipantInfo base_info() {
  lp::ParticipantInfo i;
  i.sid = "PA_a";
  i.identity = "alice";
  return i;
}

// An unmuted audio track, unencrypted unless told otherwise; tests change single fields to provoke
// one effect at a time.
lp::TrackInfo track_info(std::string sid, lp::Encryption::Type enc = lp::Encryption::Type::None) {
  lp::TrackInfo t;
  t.sid = std::move(sid);
  t.type = lp::TrackType::Audio;
  t.encryption = enc;
  return t;
}

TEST(ParticipantTest, ValueConversions) {
  // The wire numbers and the enum's own values differ: wire 7 is Connector, whose own value is 5,
  // while wire 5 is not known and falls back to Standard. A plain cast would mix them up.
  EXPECT_EQ(participant_kind_from_proto(7), ParticipantKind::Connector);
  EXPECT_EQ(static_cast<int>(participant_kind_from_proto(7)), 5);
  EXPECT_EQ(participant_kind_from_proto(5), ParticipantKind::Standard);
  EXPECT_EQ(participant_kind_from_proto(9), ParticipantKind::Standard);
  EXPECT_EQ(participant_state_from_proto(4), ParticipantState::Joining);
  EXPECT_EQ(disconnect_reason_from_proto(17), DisconnectReason::UnknownReason);
  EXPECT_EQ(connection_quality_from_proto(2), ConnectionQuality::Excellent);
  // An unknown quality falls back to Poor, so a value this client cannot read is never shown as a
  // good connection.
  EXPECT_EQ(connection_quality_from_proto(9), ConnectionQuality::Poor);
  using KD = lp::ParticipantInfo::KindDetail;
  // In lists, unknown numbers are dropped instead of being replaced by a default: 7 and -1 vanish,
  // 1 and 3 stay in their order.
  EXPECT_EQ(kind_details_from_proto({KD(1), KD(7), KD(3), KD(-1)}), (std::vector<uint8_t>{1, 3}));
  using CC = lp::ClientCapability;
  EXPECT_EQ(capabilities_from_proto({CC(0), CC(3), CC(2)}), (std::vector<uint8_t>{0, 2}));
}

TEST(ParticipantTest, AttributeChanges) {
  // Only differences count: "a" is the same in both and left out, "b" went from 2 to 3, and "c" is
  // new.
  EXPECT_EQ(attribute_changes({{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "3"}, {"c", "4"}}),
            (std::map<std::string, std::string>{{"b", "3"}, {"c", "4"}}));
  // A key that has gone from the new map is still reported, so that listeners learn of the
  // removal.
  EXPECT_EQ(attribute_changes({{"a", "1"}}, {}), (std::map<std::string, std::string>{{"a", ""}}));
}

TEST(ParticipantTest, UpdateInfoFiresHandlersInOrderOnlyOnChange) {
  auto p = make_remote();
  // All handlers write to one list, so the comparison checks their order as well as their number.
  std::vector<std::string> calls;
  auto& h = *p.inner()->handlers;
  h.name_changed.set([&](Participant, std::string o, std::string n) { calls.push_back("name " + o + ">" + n); });
  h.metadata_changed.set([&](Participant, std::string, std::string n) { calls.push_back("meta " + n); });
  h.attributes_changed.set([&](Participant, std::map<std::string, std::string> m) { calls.push_back("attrs " + std::to_string(m.size())); });
  h.permission_changed.set([&](Participant, std::optional<lp::ParticipantPermission> v) {
    calls.push_back(v ? "perm set" : "perm none");
  });
  auto i = base_info();
  i.name = "Alice";
  i.metadata = "m";
  i.attributes = {{"k", "v"}};
  i.permission = lp::ParticipantPermission{};
  p.update_info(i);
  EXPECT_EQ(calls, (std::vector<std::string>{"name >Alice", "meta m", "attrs 1", "perm set"}));
  calls.clear();
  // The same record again must stay silent; an update repeats the whole record, not just what
  // changed.
  p.update_info(i);
  EXPECT_TRUE(calls.empty());
  // Permissions are compared by content, so one flipped field fires the handler, and so does
  // losing the permission altogether.
  i.permission->can_publish = true;
  p.update_info(i);
  i.permission.reset();
  p.update_info(i);
  EXPECT_EQ(calls, (std::vector<std::string>{"perm set", "perm none"}));

  auto bad = i;
  // An update with this sid is refused as a whole, so the name that came with it is not taken over
  // either.
  bad.sid = "XX_1";
  bad.name = "Mallory";
  p.update_info(bad);
  EXPECT_EQ(Participant(p).record().name, "Alice");
}

TEST(ParticipantTest, PublicationsFollowUpdatesAndEncryptionStatus) {
  auto p = make_remote();
  std::vector<std::string> events;
  p.remote()->handlers->track_published.set([&](RemoteParticipant, RemoteTrackPublication t) {
    events.push_back("published " + t.sid().value);
  });
  p.remote()->handlers->track_unpublished.set([&](RemoteParticipant, RemoteTrackPublication t) {
    events.push_back("unpublished " + t.sid().value);
  });
  std::vector<bool> encryption;
  p.inner()->handlers->encryption_status_changed.set([&](Participant, bool e) { encryption.push_back(e); });

  auto i = base_info();
  // With both tracks encrypted and no data seen yet, the participant counts as encrypted, which
  // gives the first `true` below.
  i.tracks = {track_info("TR_1", lp::Encryption::Type::Gcm), track_info("TR_2", lp::Encryption::Type::Gcm)};
  p.update_info(i);
  EXPECT_EQ(p.track_publications().size(), 2u);
  EXPECT_TRUE(Participant(p).is_encrypted());
  p.update_data_encryption(false);
  EXPECT_FALSE(Participant(p).is_encrypted());
  p.update_data_encryption(true);  // one unencrypted packet decides for good
  EXPECT_FALSE(Participant(p).is_encrypted());
  // TR_1 stays, TR_2 goes and TR_3 comes without encryption, so one update covers all three cases.
  i.tracks = {track_info("TR_1", lp::Encryption::Type::Gcm), track_info("TR_3")};
  p.update_info(i);
  EXPECT_FALSE(Participant(p).is_encrypted());
  EXPECT_EQ(p.track_publications().size(), 2u);
  EXPECT_FALSE(p.get_track_publication(TrackSid{"TR_2"}));
  // New tracks are announced before missing ones are taken away, hence TR_3 before TR_2.
  EXPECT_EQ(events, (std::vector<std::string>{"published TR_1", "published TR_2", "published TR_3", "unpublished TR_2"}));
  // The status is reported on change only: true after the first update, false after the
  // unencrypted packet. The later calls leave it false and add nothing.
  EXPECT_EQ(encryption, (std::vector<bool>{true, false}));

  // Removing a sid that was never published gives an empty result.
  EXPECT_FALSE(Participant::remove_publication(p.inner(), Participant(p), TrackSid{"TR_9"}));
}

TEST(ParticipantTest, RemoteMuteReachesParticipantHandler) {
  auto p = make_remote();
  int muted = 0;
  // Set before any publication exists, so this also checks that a publication created later passes
  // its mutes on to the participant.
  p.inner()->handlers->track_muted.set([&](Participant, TrackPublication) { ++muted; });
  auto i = base_info();
  i.tracks = {track_info("TR_1")};
  p.update_info(i);
  // The track was unmuted in the first update, so only this second one is a change, and the count
  // must be exactly 1.
  i.tracks[0].muted = true;
  p.update_info(i);
  EXPECT_EQ(muted, 1);
  EXPECT_TRUE(p.get_track_publication(TrackSid{"TR_1"})->is_muted());
}

TEST(ParticipantTest, NewQualityKeepsAPausedSubscriptionPaused) {
  auto p = make_remote();
  auto i = base_info();
  i.tracks = {track_info("TR_v")};
  i.tracks[0].type = lp::TrackType::Video;
  i.tracks[0].simulcast = true;
  p.update_info(i);
  auto pub = p.get_track_publication(TrackSid{"TR_v"});
  ASSERT_TRUE(pub);
  // Builds a fresh request on each call, so it shows the publication's state at that moment.
  // std::get throws if the request holds any other kind of message.
  auto settings = [&] {
    auto r = quality_settings_request(*pub, lp::VideoQuality::Low);
    return std::get<lp::SignalRequest::TrackSetting>(*r.message).value;
  };
  EXPECT_FALSE(settings().disabled);  // not subscribed: nothing to keep paused
  // A subscribed track on a real media track, then paused.
  auto factory = livekit_ffi::create_peer_connection_factory([] { livekit_ffi::PeerConnectionFactoryOptions o; o.loopback_only = true; return o; }());
  auto source = livekit_ffi::new_video_track_source({320, 180}, false);
  auto media = factory->create_video_track("v", source);
  auto remote = track::make_remote_track(TrackSid{"TR_v"}, "cam", media, nullptr);
  // make_remote_track returns a variant of the audio and video types; visiting it wraps whichever
  // one it holds in a RemoteTrack.
  pub->set_track(std::visit([](auto& t) { return track::RemoteTrack(t); }, remote));
  EXPECT_FALSE(settings().disabled);
  // Comes after set_track because set_enabled does nothing while there is no track.
  pub->set_enabled(false);
  const auto paused = settings();
  EXPECT_TRUE(paused.disabled);
  // The new quality is still sent, but together with the disabled flag, so asking for Low does not
  // resume the track.
  EXPECT_EQ(paused.quality, lp::VideoQuality::Low);
  EXPECT_EQ(paused.track_sids, std::vector<std::string>{"TR_v"});
  p.unpublish_track(TrackSid{"TR_v"});  // lets the track and its publication go
}

TEST(ParticipantTest, DynacastTexts) {
  using Q = lp::VideoQuality;
  // The third entry has a quality outside the enum, which is printed as High.
  std::vector<lp::SubscribedQuality> qs{{Q::Low, true}, {Q::High, false}, {static_cast<Q>(9), true}};
  EXPECT_EQ(format_subscribed_qualities(qs), (std::vector<std::string>{"Low=true", "High=false", "High=true"}));
  lp::SubscribedCodec c;
  c.codec = "vp8";
  c.qualities = {{Q::Low, true}, {Q::High, false}};
  // A codec's qualities go in brackets after its name, in the order given.
  EXPECT_EQ(format_subscribed_codecs({c}), (std::vector<std::string>{"vp8:[Low=true, High=false]"}));
}

}  // namespace
}  // namespace livekit::room::participant
