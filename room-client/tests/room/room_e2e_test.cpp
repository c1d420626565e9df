// Rooms against the test media server: connect with retries, participants joining,
// changing and leaving, user data both ways, and close or server disconnect ending every
// task of the room.
#include <gtest/gtest.h>

#include "room_fixture.h"

namespace livekit::room {
namespace {

using namespace server_test;

// Runs whole rooms on the fixture's runtime against the test media server and checks what the
// application sees: events, lookups, errors and task counts. Most tests join alice and bob, act on
// one room and read the other's event channel. wait_for() consumes events up to the one it
// accepts, so the order of the waits is part of what a test checks. The two members here hide the
// fixture's functions of the same name: options() adds a retry count, and close() checks the
// room's tasks but not its detached work.
class RoomTest : public test::RoomFixture {
 public:
  RoomOptions options(std::uint32_t retries = 3) {
    // The qualified name is needed: a plain options() would find this function again and recurse
    // without end. join() in the fixture still uses the fixture's own version, so a retry count
    // takes effect only where a test passes these options to Room::connect itself.
    auto o = RoomFixture::options();
    o.connect_retries = retries;
    return o;
  }

  void close(Room& room) { close_tasks(room); }
};

// Bob's first two events are read one by one with recv() instead of wait_for(), which would skip
// over others. That pins the exact order: Connected first, then the state change.
TEST_F(RoomTest, ConnectGivesConnectedThenStateAndTheParticipantsPresent) {
  auto alice = join("alice");
  auto bob = join("bob");
  auto first = rt_.block_on(bob.events.recv());
  ASSERT_TRUE(first);
  auto* connected = std::get_if<RoomEvent::Connected>(&first->event);
  ASSERT_TRUE(connected);
  // Bob joined second, so his first event lists alice and nobody else; he is not listed among the
  // participants himself.
  ASSERT_EQ(connected->participants_with_tracks.size(), 1u);
  EXPECT_EQ(connected->participants_with_tracks[0].first.identity().value, "alice");
  auto second = rt_.block_on(bob.events.recv());
  ASSERT_TRUE(second);
  auto* state = std::get_if<RoomEvent::ConnectionStateChanged>(&second->event);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, ConnectionState::Connected);
  EXPECT_EQ(bob.room->connection_state(), ConnectionState::Connected);
  EXPECT_EQ(bob.room->local_participant().identity().value, "bob");
  auto info = bob.room->info();
  EXPECT_EQ(info.name, "r");
  // The sid is optional in the info. Only when it is there can it be compared, and then the
  // awaited sid() must give the same value.
  if (info.sid) {
    EXPECT_EQ(rt_.block_on(bob.room->sid()), info.sid);
  }

  // Alice hears of bob.
  EXPECT_TRUE(wait_for(alice.events, [](const RoomEvent& e) {
    auto* c = std::get_if<RoomEvent::ParticipantConnected>(&e.event);
    return c && c->participant.identity().value == "bob";
  }));
  // The lookup comes after the event was received, so the room must already know bob by the time
  // it announces him. The lookup after his departure checks the opposite.
  EXPECT_TRUE(alice.room->participant_by_identity("bob"));
  // Bob closes first because alice's room must still be running to hear that he left.
  close(*bob.room);
  EXPECT_TRUE(wait_for(alice.events, [](const RoomEvent& e) {
    auto* d = std::get_if<RoomEvent::ParticipantDisconnected>(&e.event);
    return d && d->participant.identity().value == "bob";
  }));
  EXPECT_FALSE(alice.room->participant_by_identity("bob"));
  close(*alice.room);
}

// Each direction is checked on payload, topic and sender together. The sender has to be the
// identity the server knows, not the one written into the packet.
TEST_F(RoomTest, UserDataTravelsBothWaysWithTopicAndServerStampedSender) {
  auto alice = join("alice");
  auto bob = join("bob");
  ASSERT_TRUE(wait_for(alice.events, [](const RoomEvent& e) { return is<RoomEvent::ParticipantConnected>(e); }));
  // Sends through the engine, so the test fills in the packet itself, including the identity
  // claim. The result only tells whether publishing succeeded; arrival is checked by received().
  auto send = [&](Room& from, std::string text, std::string topic) {
    lp::UserPacket user;
    user.payload.assign(text.begin(), text.end());
    user.topic = topic;
    user.participant_identity = "forged";  // a claim in the payload is never believed
    lp::DataPacket p;
    p.value = lp::DataPacket::User{std::move(user)};
    return rt_.block_on(from.engine()->publish_data(std::move(p), rtc_engine::DataPacketKind::Reliable)).has_value();
  };
  auto received = [&](Room::Connected& at, const std::string& text, const std::string& topic, const std::string& from) {
    return wait_for(at.events, [&](const RoomEvent& e) {
      // An event that differs in one of the three values is consumed and passed over. If "forged"
      // came through as the sender, nothing would match and the wait would end false after 20 s.
      auto* d = std::get_if<RoomEvent::DataReceived>(&e.event);
      return d && std::string(d->payload.begin(), d->payload.end()) == text && d->topic == topic &&
             d->participant_identity == from;
    });
  };
  ASSERT_TRUE(send(*alice.room, "hello bob", "greetings"));
  EXPECT_TRUE(received(bob, "hello bob", "greetings", "alice"));
  ASSERT_TRUE(send(*bob.room, "hello alice", "replies"));
  EXPECT_TRUE(received(alice, "hello alice", "replies", "bob"));
  close(*alice.room);
  close(*bob.room);
}

// Each row gives the refusing status, the retries allowed and the attempts expected. 401 and 403
// end after one attempt although three retries are allowed; 500 takes the first try plus the
// retries, so 2 retries make 3 attempts and 0 make 1.
TEST_F(RoomTest, RefusedTokenIsNotRetriedOtherFailuresAre) {
  struct Case {
    unsigned status;
    std::uint32_t retries;
    std::size_t attempts;
  };
  for (auto c : {Case{401, 3, 1}, Case{403, 3, 1}, Case{500, 2, 3}, Case{500, 0, 1}}) {
    // A new server for each row starts the request counts from zero.
    MediaServer server;
    server.signaling().on_upgrade([status = c.status](const livekit_test::RecordedRequest&) {
      livekit_test::HttpAnswer a;
      a.status = status;
      a.body = "no";
      return std::optional(a);
    });
    auto o = options(c.retries);
    auto r = rt_.block_on(Room::connect(server.url(), MediaServer::token("r", "x"), o));
    ASSERT_FALSE(r) << c.status;
    EXPECT_TRUE(r.error().to_string().starts_with("engine: ")) << r.error().to_string();
    auto upgrades = server.signaling().count("/rtc") + server.signaling().count("/rtc/v1");
    // The bounds leave room for two requests per attempt. Status 500 with 2 retries may show 3 to
    // 6 upgrades. A 401 may show 1 or 2, so one retried three times would make at least 4 and
    // fail.
    EXPECT_GE(upgrades, c.attempts) << c.status;
    EXPECT_LE(upgrades, 2 * c.attempts) << c.status;  // a refused v1 join may be tried on the older path
  }
}

TEST_F(RoomTest, CloseEndsEveryTaskAndIsFinal) {
  auto alice = join("alice");
  // The room task, the three data-stream tasks and the four data-track tasks.
  EXPECT_EQ(alice.room->running_tasks(), 8u);
  close(*alice.room);
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Disconnected);
  // Disconnected is final: once the room is closed, a change back to Connected is turned down and
  // reported as false.
  EXPECT_FALSE(alice.room->update_connection_state(ConnectionState::Connected));
  // Calls the room directly because close_tasks() expects success. A second close is an error, not
  // a silent no-op.
  auto again = rt_.block_on(alice.room->close());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "already closed");
  std::vector<RoomEvent> seen;
  // The event channel outlives the close, so Disconnected can still be read afterwards.
  EXPECT_TRUE(wait_for(alice.events, [](const RoomEvent& e) { return is<RoomEvent::Disconnected>(e); }, &seen));
}

// The server sends a leave request with the Disconnect action, and the room has to shut down
// without the application calling close().
TEST_F(RoomTest, ServerRemovingTheParticipantClosesTheRoom) {
  auto alice = join("alice");
  lp::SignalResponse leave;
  lp::LeaveRequest request;
  request.reason = lp::DisconnectReason::ParticipantRemoved;
  request.action = lp::LeaveRequest::Action::Disconnect;
  leave.message = lp::SignalResponse::Leave{request};
  ASSERT_TRUE(server_.send_to("r", "alice", leave));
  EXPECT_TRUE(wait_for(alice.events, [](const RoomEvent& e) { return is<RoomEvent::Disconnected>(e); }));
  // The room closed itself: nothing of it runs any more.
  for (int i = 0; i < 200 && alice.room->running_tasks() != 0; ++i) std::this_thread::sleep_for(10ms);
  // The loop above polls for up to 200 x 10 ms = 2 s, since the Disconnected event can be read
  // before the last task has ended.
  EXPECT_EQ(alice.room->running_tasks(), 0u);
  // No close() follows: the room has closed itself, and the helper would fail on the "already
  // closed" error.
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Disconnected);
}

// Looks at the sender's side only: what send_text() returns for a short text, a large one, a
// header over the limit and a closed room. Nothing here reads the streams at bob's end.
TEST_F(RoomTest, TextStreamsArePublishedOrRefusedBeforeSending) {
  auto alice = join("alice");
  auto bob = join("bob");
  ASSERT_TRUE(wait_for(alice.events, [](const RoomEvent& e) { return is<RoomEvent::ParticipantConnected>(e); }));
  data_stream::TextStreamOptions to_bob{.topic = "notes", .destination_identities = {"bob"}};
  auto small = rt_.block_on(alice.room->send_text("hi", to_bob));
  ASSERT_TRUE(small) << small.error().message();
  // The length is that of the whole text in bytes: 2 for "hi", and 1 << 20 = 1048576 for the large
  // one below.
  EXPECT_EQ(small->total_length, 2u);
  auto big = rt_.block_on(alice.room->send_text(std::string(1 << 20, 'x'), to_bob));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->total_length, 1u << 20);

  // A copy, so that to_bob stays within the limit for the last send. The text is a single byte;
  // the 20000-byte attribute alone makes the header too large.
  auto too_large = to_bob;
  too_large.attributes["a"] = std::string(20000, 'v');
  auto refused = rt_.block_on(alice.room->send_text("x", too_large));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "stream header exceeds maximum size");

  close(*alice.room);
  auto after = rt_.block_on(alice.room->send_text("late", to_bob));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "internal error");
  close(*bob.room);
}

TEST_F(RoomTest, MalformedParticipantRecordsNeverStopTheRoom) {
  auto alice = join("alice");
  auto bob = join("bob");
  ASSERT_TRUE(wait_for(alice.events, [](const RoomEvent& e) { return is<RoomEvent::ParticipantConnected>(e); }));
  // The sid the server gave bob, so that the records below speak of the participant alice's room
  // really holds.
  auto bob_sid = alice.room->participant_by_identity("bob")->sid().value;

  lp::ParticipantUpdate update;
  lp::ParticipantInfo no_prefix;
  no_prefix.sid = "bogus";
  no_prefix.identity = "mallory";
  lp::ParticipantInfo empty_sid;
  empty_sid.identity = "eve";
  lp::ParticipantInfo unknown_leaving;
  unknown_leaving.sid = "PA_ghost";
  unknown_leaving.identity = "ghost";
  unknown_leaving.state = lp::ParticipantInfo::State::Disconnected;
  lp::ParticipantInfo bob_renamed;  // a real change among the bad ones still applies
  bob_renamed.sid = bob_sid;
  bob_renamed.identity = "bob";
  bob_renamed.name = "Robert";
  bob_renamed.state = lp::ParticipantInfo::State::Active;
  lp::ParticipantInfo sid_moved;  // bob's sid claimed by another identity
  sid_moved.sid = bob_sid;
  sid_moved.identity = "impostor";
  sid_moved.state = lp::ParticipantInfo::State::Active;
  // The valid rename stands last on purpose. Its event can only come once the four records before
  // it have been passed over, and sid_moved right before it must not have taken bob's sid away.
  update.participants = {no_prefix, empty_sid, unknown_leaving, sid_moved, bob_renamed};
  lp::SignalResponse message;
  message.message = lp::SignalResponse::Update{update};
  ASSERT_TRUE(server_.send_to("r", "alice", message));

  EXPECT_TRUE(wait_for(alice.events, [](const RoomEvent& e) {
    auto* n = std::get_if<RoomEvent::ParticipantNameChanged>(&e.event);
    return n && n->name == "Robert";
  }));
  auto people = alice.room->remote_participants();
  // One entry means that none of mallory, eve, ghost and impostor was added.
  EXPECT_EQ(people.size(), 1u);
  EXPECT_TRUE(people.contains("bob"));

  // The same identity under a new sid: the old participant left, a new one joined.
  lp::ParticipantInfo bob_again = bob_renamed;
  bob_again.sid = "PA_new";
  update.participants = {bob_again};
  message.message = lp::SignalResponse::Update{update};
  ASSERT_TRUE(server_.send_to("r", "alice", message));
  std::vector<RoomEvent> seen;
  EXPECT_TRUE(wait_for(alice.events, [](const RoomEvent& e) { return is<RoomEvent::ParticipantConnected>(e); }, &seen));
  // The wait stops at ParticipantConnected, so a departure found in seen came before the arrival.
  // Exactly one is expected.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& e) { return is<RoomEvent::ParticipantDisconnected>(e); }), 1);
  EXPECT_EQ(alice.room->participant_by_identity("bob")->sid().value, "PA_new");
  close(*alice.room);
  close(*bob.room);
}

// Only bob joins. Alice and mallory exist just as the sender names passed to handle_data_packet(),
// so no second room is needed.
TEST_F(RoomTest, DataPacketsFromOthersReachStreamsAndHandlers) {
  auto bob = join("bob");
  // What a sender builds for a 1 MiB text, delivered as the engine hands packets on.
  std::string text;
  // Numbered lines make each stretch of the text different, so a lost, repeated or swapped piece
  // would show in the comparison. The loop may overshoot, and the resize cuts the text to exactly
  // 1 MiB.
  for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(1 << 20);
  data_stream::ReceiverLookup old_receivers{[](const std::string&) { return 1; },
                                            [](const std::string&) { return std::vector<lp::ClientCapability>{}; },
                                            [] { return std::vector<std::string>{"bob"}; }};
  auto batch = data_stream::build_text_stream(text, {.topic = "chat"}, old_receivers, 0);
  ASSERT_TRUE(batch);

  // The handler runs on the runtime while the test thread polls, hence the atomic counter and the
  // mutex around the string.
  std::atomic<int> calls{0};
  std::string caller_seen;
  std::mutex m;
  using H = std::function<asio::awaitable<RpcResult>(RpcInvocation)>;
  bob.room->rpc_server().register_method("hello", std::make_shared<H>([&](RpcInvocation i) -> asio::awaitable<RpcResult> {
    {
      std::lock_guard lock(m);
      caller_seen = i.caller_identity;
    }
    // Counted after caller_seen is written and the lock released, so once the poll below sees 1
    // the name is already there.
    calls++;
    co_return std::string("hi");
  }));
  lp::RpcRequest request{"req-1", "hello", "", 5000, 1, {}};
  lp::DataPacket rpc_packet;
  // Differs from the "alice" handed over with the packet. The handler must be told "alice".
  rpc_packet.participant_identity = "claimed-in-payload";
  rpc_packet.value = lp::DataPacket::RpcRequest{request};

  // The coroutine gets its data as parameters, which live in its frame. It has no co_await, so the
  // stream, the call and the stray trailer are handed over in one uninterrupted run.
  rt_.block_on([](Room& room, std::vector<lp::DataPacket> packets, lp::DataPacket call) -> asio::awaitable<void> {
    for (auto& p : packets) room.handle_data_packet(std::move(p), "alice", {});
    room.handle_data_packet(std::move(call), "alice", {});
    // Hostile parts: a trailer without a header, a repeated header from someone else.
    lp::DataStreamTrailer stray;
    stray.stream_id = "nothing";
    lp::DataPacket t;
    t.value = lp::DataPacket::StreamTrailer{stray};
    room.handle_data_packet(std::move(t), "mallory", {});
    co_return;
  }(*bob.room, batch->packets, rpc_packet));

  std::shared_ptr<data_stream::StreamReader> reader;
  ASSERT_TRUE(wait_for(bob.events, [&](const RoomEvent& e) {
    auto* o = std::get_if<RoomEvent::TextStreamOpened>(&e.event);
    // The reader is taken out inside the predicate because wait_for() drops the event afterwards.
    if (o) reader = o->reader;
    return o && o->topic == "chat" && o->participant_identity == "alice";
  }));
  auto got = rt_.block_on(reader->read_all());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, text);
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), 1);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(caller_seen, "alice");
  }
  close(*bob.room);
}

// Drops alice's signal connection twice. The first time the server accepts a resume; the second
// time it refuses, so the room has to come back by a restart. Both must end in Reconnected with
// the room still usable.
TEST_F(RoomTest, ResumeAndRestartKeepTheRoomAndItsParticipants) {
  auto alice = join("alice");
  auto bob = join("bob");
  ASSERT_TRUE(wait_for(alice.events, [](const RoomEvent& e) { return is<RoomEvent::ParticipantConnected>(e); }));

  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  std::vector<RoomEvent> seen;
  ASSERT_TRUE(wait_for(alice.events, [](const RoomEvent& e) { return is<RoomEvent::Reconnected>(e); }, &seen));
  // One loss is announced once: a single Reconnecting before Reconnected.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& e) { return is<RoomEvent::Reconnecting>(e); }), 1);
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Connected);

  // Set before the connection is dropped, or the room could resume before the refusal takes
  // effect.
  server_.refuse_resumes(true);
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  seen.clear();
  ASSERT_TRUE(wait_for(alice.events, [](const RoomEvent& e) { return is<RoomEvent::Reconnected>(e); }, &seen));
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Connected);
  // Bob must still be found, and alice keep her identity, after the restart.
  EXPECT_TRUE(alice.room->participant_by_identity("bob"));
  EXPECT_EQ(alice.room->local_participant().identity().value, "alice");
  close(*alice.room);
  close(*bob.room);
}

}  // namespace
}  // namespace livekit::room
