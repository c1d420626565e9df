// What the media server tells a room on its own: speakers, connection quality, mute requests,
// who subscribed to a local track, and a move to another room.
#include <atomic>
#include <cmath>
#include <numbers>

#include "room_fixture.h"

namespace livekit::room::test {
namespace {

// The first and last tests use the fixture's own server, the speaker test a second one. Each test
// makes a server act, then waits for the matching event at the rooms concerned and checks that the
// room's stored state agrees with it.
class RoomServerEvents : public RoomFixture {
 public:
  // The caller names Member and Value is deduced, so tell<Mute>("alice", request) sends a response
  // whose message is Mute{request}. The result is that of send_to, which is why callers assert on
  // it before waiting for an event.
  template <class Member, class Value>
  bool tell(const std::string& identity, Value value, const std::string& room = "r") {
    lp::SignalResponse m;
    m.message = Member{std::move(value)};
    return server_.send_to(room, identity, std::move(m));
  }
};

TEST_F(RoomServerEvents, SpeakersQualityMuteRequestsAndSubscriptionsReachTheRoom) {
  auto alice = join("alice");
  auto bob = join("bob");
  std::optional<LocalTrackPublication> mic;
  ASSERT_NO_FATAL_FAILURE(microphone_reaches_bob(alice, bob, mic));
  // Speaker and quality messages name participants by sid, so both sids are read once bob is known
  // to alice's room.
  const auto bob_sid = alice.room->participant_by_identity("bob")->sid().value;
  const auto self_sid = alice.room->local_participant().sid().value;

  lp::SpeakersChanged speakers;
  // Bob comes first here and is louder, 0.9 against 0.3, yet the event must list the local
  // participant first and bob second: the expected order follows neither the message nor the
  // level.
  speakers.speakers = {lp::SpeakerInfo{bob_sid, 0.9f, true}, lp::SpeakerInfo{self_sid, 0.3f, true}};
  ASSERT_TRUE(tell<lp::SignalResponse::SpeakersChanged>("alice", speakers));
  EXPECT_TRUE(wait_for(alice.events, [](const RoomEvent& e) {
    auto* s = std::get_if<RoomEvent::ActiveSpeakersChanged>(&e.event);
    return s && s->speakers.size() == 2 && s->speakers[0].is_local() && s->speakers[1].identity().value == "bob";
  }));

  lp::ConnectionQualityUpdate quality;
  quality.updates = {lp::ConnectionQualityInfo{bob_sid, lp::ConnectionQuality::Lost, 0}};
  ASSERT_TRUE(tell<lp::SignalResponse::ConnectionQuality>("alice", quality));
  EXPECT_TRUE(wait_for(alice.events, [](const RoomEvent& e) {
    auto* q = std::get_if<RoomEvent::ConnectionQualityChanged>(&e.event);
    return q && q->participant.identity().value == "bob" && q->quality == ConnectionQuality::Lost;
  }));
  // The event alone is not enough: the participant's record must hold the new quality too, for
  // code that reads it later.
  EXPECT_EQ(Participant(*alice.room->participant_by_identity("bob")).record().connection_quality,
            ConnectionQuality::Lost);

  // The server mutes alice's microphone; bob hears of it through the server.
  ASSERT_TRUE(tell<lp::SignalResponse::Mute>("alice", lp::MuteTrackRequest{mic->sid().value, true}));
  EXPECT_TRUE(wait_for(alice.events, [&](const RoomEvent& e) {
    auto* m = std::get_if<RoomEvent::TrackMuted>(&e.event);
    return m && m->participant.is_local() && m->publication.sid() == mic->sid();
  }));
  EXPECT_TRUE(mic->track()->is_muted());
  EXPECT_TRUE(wait_for(bob.events, [&](const RoomEvent& e) {
    auto* m = std::get_if<RoomEvent::TrackMuted>(&e.event);
    return m && m->participant.identity().value == "alice";
  }));

  // Someone subscribed to alice's track; a report for a track alice never had is dropped.
  ASSERT_TRUE(tell<lp::SignalResponse::TrackSubscribed>("alice", lp::TrackSubscribed{"TR_never"}));
  // The unknown sid went out first, so an event wrongly raised for it would be collected in seen
  // ahead of this one and the count below would be 2.
  ASSERT_TRUE(tell<lp::SignalResponse::TrackSubscribed>("alice", lp::TrackSubscribed{mic->sid().value}));
  std::vector<RoomEvent> seen;
  EXPECT_TRUE(wait_for(alice.events, [&](const RoomEvent& e) {
    auto* s = std::get_if<RoomEvent::LocalTrackSubscribed>(&e.event);
    return s && s->track.sid() == mic->sid();
  }, &seen));
  EXPECT_EQ(count<RoomEvent::LocalTrackSubscribed>(seen), 1u);
  // With a timer of zero milliseconds the subscriber has to be noted already; the check does not
  // give it time to arrive.
  EXPECT_TRUE(rt_.block_on(mic->wait_for_subscriber(zorv_rt::sleep_branch(std::chrono::milliseconds(0))))) << "the publication knows it reached someone";
  close(*alice.room);
  close(*bob.room);
}

TEST_F(RoomServerEvents, WhoeverIsHeardBecomesTheActiveSpeaker) {
  MediaServer::Options o;
  // Speaker detection is an option set when a server is built, so this test runs its own. The
  // connect lambda stands in for join and points the rooms at that server.
  o.detect_speakers = true;
  MediaServer loud(o);
  auto connect = [&](const std::string& identity) {
    auto c = rt_.block_on(Room::connect(loud.url(), MediaServer::token("r", identity), options()));
    if (!c) ADD_FAILURE() << c.error().to_string();
    return std::move(*c);
  };
  auto alice = connect("alice");
  auto bob = connect("bob");
  ASSERT_TRUE(wait_for<RoomEvent::ParticipantConnected>(alice.events));

  auto source = livekit_ffi::new_audio_track_source({}, 48000, 1, 0);
  auto mic = track::LocalAudioTrack::create_audio_track("microphone", source, factory_);
  ASSERT_TRUE(mic);
  TrackPublishOptions publish;
  publish.source = track::TrackSource::Microphone;
  ASSERT_TRUE(rt_.block_on(alice.room->local_participant().publish_track(track::LocalTrack(*mic), publish)));
  std::atomic<bool> talking{true}, stop{false};
  // The thread captures locals by reference, and destroying a std::thread that is still joinable
  // ends the process. Until the join below the checks are therefore EXPECT, not ASSERT, which
  // would return early past it.
  std::thread feed([&] {
    auto next = std::chrono::steady_clock::now();
    // 480 samples at 48000 Hz on one channel are 10 ms, the step of the loop.
    std::vector<int16_t> chunk(480);
    for (int64_t n = 0; !stop; ++n) {
      // Going quiet sends zeros instead of stopping the frames, so the stream continues while its
      // level drops.
      const double amplitude = talking ? 0.5 * 32767 : 0;
      // The phase runs on over the chunks through n * 480 + i. One chunk holds 4.4 periods of 440
      // Hz, so starting each at zero would put a jump in the tone every 10 ms.
      for (int i = 0; i < 480; ++i)
        chunk[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * 440 * (n * 480 + i) / 48000.0)));
      source->capture_frame(chunk, 48000, 1, 480, nullptr, nullptr);
      // The deadline advances from the previous one, not from the current time, so the time spent
      // generating and capturing does not add up to a drift.
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });

  // Both rooms hear that alice speaks: bob names her, alice names herself.
  EXPECT_TRUE(wait_for(bob.events, [](const RoomEvent& e) {
    auto* s = std::get_if<RoomEvent::ActiveSpeakersChanged>(&e.event);
    return s && s->speakers.size() == 1 && s->speakers[0].identity().value == "alice";
  }));
  EXPECT_TRUE(wait_for(alice.events, [](const RoomEvent& e) {
    auto* s = std::get_if<RoomEvent::ActiveSpeakersChanged>(&e.event);
    return s && s->speakers.size() == 1 && s->speakers[0].is_local();
  }));
  EXPECT_TRUE(Participant(*bob.room->participant_by_identity("alice")).record().speaking);
  talking = false;
  EXPECT_TRUE(wait_for(bob.events, [](const RoomEvent& e) {
    auto* s = std::get_if<RoomEvent::ActiveSpeakersChanged>(&e.event);
    return s && s->speakers.empty();
  }));
  EXPECT_TRUE(bob.room->active_speakers().empty());
  // The feeding loop ends only on this flag, so it must be set before the join.
  stop = true;
  feed.join();
  close(*alice.room);
  close(*bob.room);
}

TEST_F(RoomServerEvents, MoveToAnotherRoomKeepsTheRoomTrue) {
  auto alice = join("alice");
  auto bob = join("bob");
  // Carol waits in the destination room so that alice's arrival can be seen from there.
  auto carol = join("carol", "elsewhere");
  ASSERT_TRUE(wait_for<RoomEvent::ParticipantConnected>(alice.events));

  ASSERT_TRUE(server_.move_participant("r", "alice", "elsewhere"));
  std::vector<RoomEvent> seen;
  RoomInfo moved_to;
  // The events up to and including the move are gathered in seen, so the checks on it below also
  // require bob's departure and alice's own update to come no later than Moved.
  ASSERT_TRUE(wait_for(alice.events, [&](const RoomEvent& e) {
    auto* m = std::get_if<RoomEvent::Moved>(&e.event);
    if (m) moved_to = m->room;
    return m != nullptr;
  }, &seen));
  EXPECT_EQ(moved_to.name, "elsewhere");
  EXPECT_EQ(alice.room->info().name, "elsewhere");
  // The participants of the old room are gone; this participant's own record was applied.
  EXPECT_EQ(count<RoomEvent::ParticipantDisconnected>(seen), 1u);
  EXPECT_FALSE(alice.room->participant_by_identity("bob"));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const RoomEvent& e) {
    auto* u = std::get_if<RoomEvent::ParticipantsUpdated>(&e.event);
    return u && u->participants.size() == 1 && u->participants[0].is_local();
  }));
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Connected);
  // Seen from outside, the move is an ordinary departure for bob and an ordinary arrival for
  // carol.
  EXPECT_TRUE(wait_for(bob.events, [](const RoomEvent& e) {
    auto* d = std::get_if<RoomEvent::ParticipantDisconnected>(&e.event);
    return d && d->participant.identity().value == "alice";
  }));
  EXPECT_TRUE(wait_for(carol.events, [](const RoomEvent& e) {
    auto* c = std::get_if<RoomEvent::ParticipantConnected>(&e.event);
    return c && c->participant.identity().value == "alice";
  }));
  close(*alice.room);
  close(*bob.room);
  close(*carol.room);
}

}  // namespace
}  // namespace livekit::room::test
