// What the test makes the server say reaches the participant it is for, with sids filled in;
// what participants tell the server (state after a resume, their own metadata) is kept.
#include "room/join_claims.h"
#include "server_fixture.h"

namespace media_server_test {
namespace {

using livekit_test::MediaServer;
using R = lp::SignalResponse;

class SignalMessagesTest : public ServerFixture {};

TEST_F(SignalMessagesTest, TypedMessagesReachTheirParticipants) {
  auto a = joined("alice");
  auto b = joined("bob");
  // The calls below name alice by identity while the messages carry sids, so her sid is the value
  // to compare with.
  const std::string alice = sid_of("alice");

  // Nobody publishes a track in this test. The track sid is passed through as given and needs no
  // real track behind it.
  ASSERT_TRUE(server_.request_mute("r", "alice", "TR_7", true));
  auto mute = a->wait_message<R::Mute>();
  ASSERT_TRUE(mute);
  EXPECT_EQ(mute->value, (lp::MuteTrackRequest{"TR_7", true}));

  auto fresh = server_.refresh_token("r", "alice");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, MediaServer::token("r", "alice"));
  // Checks the signature as well as the contents: a token made with other credentials would give
  // no claims.
  auto claims = livekit_test::verify_access_token(*fresh, livekit_test::test_credentials());
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->identity, "alice");
  // This call is a second refresh, so another token is made here.
  EXPECT_NE(server_.refresh_token("r", "alice"), fresh) << "every refresh is a new token";
  auto refreshed = a->wait_message<R::RefreshToken>();
  ASSERT_TRUE(refreshed);
  // Two refreshes have been asked for by now; the message checked is the one for the first.
  EXPECT_EQ(refreshed->value, *fresh);

  // Sent to the room and read at bob's end, to show that it reaches others and not just the
  // speaker.
  ASSERT_TRUE(server_.send_speakers("r", {{"alice", 0.75f, true}}));
  auto speakers = b->wait_message<R::SpeakersChanged>();
  ASSERT_TRUE(speakers);
  ASSERT_EQ(speakers->value.speakers.size(), 1u);
  EXPECT_EQ(speakers->value.speakers[0], (lp::SpeakerInfo{alice, 0.75f, true}));

  ASSERT_TRUE(server_.send_connection_quality("r", {{"alice", lp::ConnectionQuality::Poor, 1.5f}}));
  auto quality = b->wait_message<R::ConnectionQuality>();
  ASSERT_TRUE(quality);
  ASSERT_EQ(quality->value.updates.size(), 1u);
  EXPECT_EQ(quality->value.updates[0], (lp::ConnectionQualityInfo{alice, lp::ConnectionQuality::Poor, 1.5f}));

  // The first name is the recipient, the second the publisher whose stream is described. Bob gets
  // the message, and the sid in it is alice's.
  ASSERT_TRUE(server_.send_stream_state("r", "bob", "alice", "TR_7", lp::StreamState::Paused));
  auto state = b->wait_message<R::StreamStateUpdate>();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->value.stream_states.size(), 1u);
  EXPECT_EQ(state->value.stream_states[0], (lp::StreamStateInfo{alice, "TR_7", lp::StreamState::Paused}));

  // Returns nothing to assert on, so its arrival at both participants is the check.
  server_.send_room_update("r", "agenda");
  for (auto* p : {a.get(), b.get()}) {
    auto room = p->wait_message<R::RoomUpdate>();
    ASSERT_TRUE(room && room->value.room);
    // The metadata is the new value; name and head count come from the room itself, which still
    // holds alice and bob.
    EXPECT_EQ(room->value.room->metadata, "agenda");
    EXPECT_EQ(room->value.room->name, "r");
    EXPECT_EQ(room->value.room->num_participants, 2u);
  }

  std::vector<lp::SubscribedQuality> layers = {{lp::VideoQuality::Low, true}, {lp::VideoQuality::High, false}};
  ASSERT_TRUE(server_.send_subscribed_quality("r", "alice", "TR_7", layers));
  auto subscribed = a->wait_message<R::SubscribedQualityUpdate>();
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(subscribed->value.track_sid, "TR_7");
  EXPECT_EQ(subscribed->value.subscribed_qualities, layers);

  // Unlike a disconnect, a resume leave only asks the client to come back, so can_reconnect is set
  // and the server keeps her place.
  ASSERT_TRUE(server_.send_leave("r", "alice", lp::LeaveRequest::Action::Resume));
  auto leave = a->wait_message<R::Leave>();
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->value.action, lp::LeaveRequest::Action::Resume);
  EXPECT_TRUE(leave->value.can_reconnect);
  EXPECT_TRUE(server_.participant("r", "alice")) << "a resume leave keeps the participant";

  // Nobody of that name: nothing is sent.
  EXPECT_FALSE(server_.request_mute("r", "nobody", "TR_7", true));
  EXPECT_FALSE(server_.send_speakers("r", {{"nobody", 1, true}}));
  // Bob exists here, but the publisher does not: a missing subject fails the call just as a
  // missing recipient would.
  EXPECT_FALSE(server_.send_stream_state("r", "bob", "nobody", "TR_7", lp::StreamState::Active));
  EXPECT_FALSE(server_.refresh_token("r", "nobody"));
}

TEST_F(SignalMessagesTest, DisconnectLeaveTakesTheParticipantOutAndTellsTheOthers) {
  auto a = joined("alice");
  auto b = joined("bob");
  // Read before the leave, since sid_of() gives an empty string once alice is out.
  const std::string alice = sid_of("alice");
  ASSERT_TRUE(server_.send_leave("r", "alice", lp::LeaveRequest::Action::Disconnect,
                                 lp::DisconnectReason::ParticipantRemoved));
  auto leave = a->wait_message<R::Leave>();
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->value.action, lp::LeaveRequest::Action::Disconnect);
  EXPECT_EQ(leave->value.reason, lp::DisconnectReason::ParticipantRemoved);
  EXPECT_FALSE(leave->value.can_reconnect);
  auto gone = b->wait_message<R::Update>([&](const R::Update& u) {
    for (auto& p : u.value.participants)
      if (p.sid == alice && p.state == lp::ParticipantInfo::State::Disconnected) return true;
    return false;
  });
  EXPECT_TRUE(gone);
  EXPECT_FALSE(server_.participant("r", "alice"));
  // What alice still sends reaches nobody.
  ASSERT_TRUE(a->send_user(true, "late", 1));
  ASSERT_TRUE(a->send_user(true, "later", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(b->received(true).empty());
}

TEST_F(SignalMessagesTest, SyncStateAndOwnMetadataAreKept) {
  auto a = joined("alice");
  auto b = joined("bob");
  // Nothing is kept before the participant has sent a state, so the wait below cannot be satisfied
  // by an older one.
  EXPECT_FALSE(server_.last_sync_state("r", "alice"));
  lp::SyncState sync;
  sync.track_sids_disabled = {"TR_3"};
  sync.datachannel_receive_states.push_back(lp::DataChannelReceiveState{sid_of("bob"), 12});
  lp::SignalRequest request;
  request.message = lp::SignalRequest::SyncState{sync};
  a->send(request);
  // send() does not wait for the server, so this polls for up to 2000 x 5 ms = 10 s.
  for (int i = 0; i < 2000 && !server_.last_sync_state("r", "alice"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(server_.last_sync_state("r", "alice"));
  // Compares the whole struct, so the disabled track and bob's receive state with sequence 12 must
  // both come through unchanged.
  EXPECT_EQ(*server_.last_sync_state("r", "alice"), sync);

  lp::UpdateParticipantMetadata update;
  update.name = "Alice A.";
  update.attributes = {{"role", "host"}};
  // The request object is used again; the assignment replaces the sync state it held.
  request.message = lp::SignalRequest::UpdateMetadata{update};
  a->send(request);
  // Alice is told of her own change too, not just bob.
  for (auto* p : {a.get(), b.get()}) {
    auto told = p->wait_message<R::Update>([](const R::Update& u) {
      for (auto& info : u.value.participants)
        if (info.identity == "alice" && info.name == "Alice A." && info.attributes.contains("role")) return true;
      return false;
    });
    EXPECT_TRUE(told);
  }
}

TEST_F(SignalMessagesTest, ServerSideParticipantChangesReachEveryone) {
  auto a = joined("alice");
  auto b = joined("bob");
  ASSERT_TRUE(a->join_response.participant && a->join_response.participant->permission);
  EXPECT_TRUE(a->join_response.participant->permission->can_publish);
  EXPECT_TRUE(a->join_response.participant->permission->can_publish_data);

  // Only subscribing is granted and the other fields keep their defaults, which sets this apart
  // from the permission alice joined with.
  lp::ParticipantPermission muted_one;
  muted_one.can_subscribe = true;
  ASSERT_TRUE(server_.set_permission("r", "alice", muted_one));
  lp::UpdateParticipantMetadata update;
  update.metadata = "speaker";
  update.attributes = {{"hand", "raised"}};
  ASSERT_TRUE(server_.update_participant("r", "alice", update));
  for (auto* p : {a.get(), b.get()}) {
    // The permission change comes in an update that lists alice alone, not the whole room.
    EXPECT_TRUE(p->wait_message<R::Update>([&](const R::Update& u) {
      return u.value.participants.size() == 1 && u.value.participants[0].permission == muted_one;
    }));
    // The later metadata update must still carry the new permission: changing one does not reset
    // the other.
    EXPECT_TRUE(p->wait_message<R::Update>([&](const R::Update& u) {
      auto& info = u.value.participants[0];
      return info.metadata == "speaker" && info.attributes.contains("hand") && info.permission == muted_one;
    }));
  }
  EXPECT_FALSE(server_.set_permission("r", "nobody", muted_one));
}

TEST_F(SignalMessagesTest, MoveTellsBothRoomsAndGivesTheNewRoom) {
  auto a = joined("alice");
  auto b = joined("bob");
  // Carol waits in the second room, so the move has somebody to list and somebody to tell.
  auto c = joined("carol", false, "r2");
  const std::string alice = sid_of("alice");
  ASSERT_TRUE(server_.move_participant("r", "alice", "r2"));
  auto moved = a->wait_message<R::RoomMoved>();
  ASSERT_TRUE(moved && moved->value.room && moved->value.participant);
  EXPECT_EQ(moved->value.room->name, "r2");
  // The participant keeps its sid across the move.
  EXPECT_EQ(moved->value.participant->sid, alice);
  // Lists those in the new room only: carol, without alice herself and without bob from the old
  // one.
  ASSERT_EQ(moved->value.other_participants.size(), 1u);
  EXPECT_EQ(moved->value.other_participants[0].identity, "carol");
  // The message brings a token for the new room, because the one alice joined with names the old
  // room.
  EXPECT_EQ(livekit_test::verify_access_token(moved->value.token, livekit_test::test_credentials())->room, "r2");
  // The same sid is seen in two ways: to the old room alice is disconnected, to the new one she is
  // active.
  EXPECT_TRUE(b->wait_message<R::Update>([&](const R::Update& u) {
    return u.value.participants.size() == 1 && u.value.participants[0].sid == alice &&
           u.value.participants[0].state == lp::ParticipantInfo::State::Disconnected;
  }));
  EXPECT_TRUE(c->wait_message<R::Update>([&](const R::Update& u) {
    return u.value.participants.size() == 1 && u.value.participants[0].sid == alice &&
           u.value.participants[0].state == lp::ParticipantInfo::State::Active;
  }));
}

}  // namespace
}  // namespace media_server_test
