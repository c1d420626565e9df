// The test media server against a bare client: joins, negotiation in both modes, data relay
// with destinations and duplicate suppression, published tracks re-sent, resume answers.
#include <gtest/gtest.h>

#include "client/connect_address.h"
#include "client/transport/network_transport.h"
#include "livekit_test/media_server.h"
#include "test_participant.h"

namespace media_server_test {
namespace {

using livekit_test::MediaServer;
using namespace std::chrono_literals;

zorv_rt::RuntimeOptions runtime_options() {
  zorv_rt::RuntimeOptions o;
  o.worker_threads = 3;
  return o;
}

// Text of a user packet, or an empty string when the packet holds another kind of value. The value
// is dereferenced before the kind is checked, so the packet must have one.
std::string text_of(const lp::DataPacket& packet) {
  auto* user = std::get_if<lp::DataPacket::User>(&*packet.value);
  return user ? std::string(user->value.payload.begin(), user->value.payload.end()) : "";
}

// Each test gets its own server, factory and runtime. Participants are locals of the test body, so
// they are destroyed before these members, which matters because their destructors still block on
// the runtime.
class MediaServerTest : public ::testing::Test {
 protected:
  // The options exist for derived fixtures; plain tests take the defaults. The websocket transport
  // is shared beyond this fixture, so its proxy setting is cleared again for each test.
  explicit MediaServerTest(MediaServer::Options options = {}) : server_(options), rt_(runtime_options()) {
    livekit::signal_client::shared_websocket_transport()->set_proxy(std::nullopt);
  }

  // Returns once the connections are up and both data channels are open, so a test can send at
  // once. The checks are EXPECT because ASSERT needs a function returning void: after a failed
  // join the participant is still returned and the test goes on.
  std::unique_ptr<TestParticipant> joined(const std::string& identity, bool single = false, const std::string& room = "r") {
    auto p = std::make_unique<TestParticipant>(rt_, factory_);
    EXPECT_TRUE(p->join(server_.url(), MediaServer::token(room, identity), single)) << identity << ": " << p->error;
    EXPECT_TRUE(p->wait_connected()) << identity << ": " << p->error;
    return p;
  }

  // The first message on a signal connection, or null when it closed first.
  livekit::signal_client::ResponsePtr first_message(livekit::signal_client::ResponseReceiver& rx) {
    // The receiver is a parameter of the coroutine and not a capture, so the coroutine frame holds
    // the reference itself and does not lean on the lambda object.
    return rt_.block_on([](livekit::signal_client::ResponseReceiver& rx) -> boost::asio::awaitable<livekit::signal_client::ResponsePtr> {
      auto m = co_await rx.recv();
      co_return m ? std::move(*m) : nullptr;
    }(rx));
  }

  // Declared first and so destroyed last, after the runtime and the factory.
  MediaServer server_;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_ =
      livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});
  zorv_rt::Runtime rt_;
};

TEST_F(MediaServerTest, JoinNamesTheOthersAndTellsThemOfTheNewcomer) {
  auto a = joined("alice");
  auto b = joined("bob");
  EXPECT_EQ(a->join_response.participant->identity, "alice");
  EXPECT_TRUE(a->join_response.subscriber_primary);
  EXPECT_EQ(a->join_response.ping_interval, 5);
  ASSERT_EQ(b->join_response.other_participants.size(), 1u);
  EXPECT_EQ(b->join_response.other_participants[0].identity, "alice");
  EXPECT_TRUE(b->join_response.other_participants[0].sid.starts_with("PA_"));
  auto updates = [&] { return a->count<lp::SignalResponse::Update>(); };
  // Alice hears of bob on her own connection, not in step with bob's join, so this polls for up to
  // 400 x 5 ms = 2 s.
  for (int i = 0; i < 400 && updates() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(updates(), 1u);
  EXPECT_TRUE(server_.media_connected("r", "alice"));
}

// The reliable channel must deliver all 20 in order. The lossy one is unordered with no
// retransmits, so one arrival out of five is enough.
TEST_F(MediaServerTest, ReliablePacketsArriveOnceInOrderAndLossyOnesArrive) {
  auto a = joined("alice");
  auto b = joined("bob");
  for (uint32_t seq = 1; seq <= 20; ++seq) ASSERT_TRUE(a->send_user(true, "r" + std::to_string(seq), seq));
  for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(a->send_user(false, "l" + std::to_string(i), 0));
  ASSERT_TRUE(b->wait_received(true, 20));
  ASSERT_TRUE(b->wait_received(false, 1));
  auto reliable = b->received(true);
  ASSERT_EQ(reliable.size(), 20u);
  // Sequences start at 1 while the vector starts at 0: index 0 holds "r1" with sequence 1, index
  // 19 holds "r20" with sequence 20.
  for (uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(text_of(reliable[i]), "r" + std::to_string(i + 1));
    EXPECT_EQ(reliable[i].sequence, i + 1);
    // send_user() sets no identity, neither on the packet nor on the user part, so both names seen
    // here were filled in on the way.
    EXPECT_EQ(reliable[i].participant_identity, "alice");
    EXPECT_EQ(std::get<lp::DataPacket::User>(*reliable[i].value).value.participant_identity, "alice");
  }
  EXPECT_EQ(server_.last_reliable_sequence("r", "alice"), 20u);
  EXPECT_TRUE(a->received(true).empty()) << "nothing comes back to the sender";
}

// A resend after a resume: what the server already relayed is not relayed twice.
TEST_F(MediaServerTest, ReliableResendsAreNotRelayedTwice) {
  auto a = joined("alice");
  auto b = joined("bob");
  for (uint32_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(a->send_user(true, std::to_string(seq), seq));
  ASSERT_TRUE(b->wait_received(true, 5));
  // Overlaps the first run in 3, 4 and 5, and brings 6 and 7 as new packets.
  for (uint32_t seq = 3; seq <= 7; ++seq) ASSERT_TRUE(a->send_user(true, std::to_string(seq), seq));
  ASSERT_TRUE(b->wait_received(true, 7));
  // wait_received() returns as soon as seven packets are there; the pause gives a wrongly relayed
  // eighth time to show up.
  std::this_thread::sleep_for(100ms);
  std::vector<std::string> texts;
  for (auto& p : b->received(true)) texts.push_back(text_of(p));
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
  // The repeats of 3, 4 and 5.
  EXPECT_EQ(server_.duplicate_packets(), 3u);
}

TEST_F(MediaServerTest, DestinationIdentitiesLimitTheRecipients) {
  auto a = joined("alice");
  auto b = joined("bob");
  auto c = joined("carol");
  // The limited packet goes first. On an ordered channel bob would have it before "for all", so it
  // could not hide behind the later one.
  ASSERT_TRUE(a->send_user(true, "for carol", 1, {"carol"}));
  ASSERT_TRUE(a->send_user(true, "for all", 2));
  ASSERT_TRUE(c->wait_received(true, 2));
  ASSERT_TRUE(b->wait_received(true, 1));
  // Absence cannot be waited for, so bob gets a little longer in which a stray packet would
  // arrive.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(b->received(true).size(), 1u);
  EXPECT_EQ(text_of(b->received(true)[0]), "for all");
  EXPECT_EQ(text_of(c->received(true)[0]), "for carol");
}

// With a single connection the offer travels inside the join request, and the participant's own
// two channels carry data both ways.
TEST_F(MediaServerTest, SingleConnectionJoinCarriesTheOfferAndRelaysData) {
  auto a = joined("alice", true);
  auto b = joined("bob", true);
  EXPECT_FALSE(a->join_response.subscriber_primary);
  // One request for each of the two joins, with no retry on another path.
  EXPECT_EQ(server_.signaling().count("/rtc/v1"), 2u);
  ASSERT_TRUE(a->send_user(true, "one", 1));
  ASSERT_TRUE(b->wait_received(true, 1));
  EXPECT_EQ(text_of(b->received(true)[0]), "one");
}

TEST_F(MediaServerTest, SingleConnectionFallsBackWhenThePathIsMissing) {
  // Has to be set before the join, since the refusal is what makes the client turn to the older
  // path.
  server_.signaling().set_upgrade("/rtc/v1", livekit_test::Upgrade::refuse(404));
  // The participant dropped its subscriber when it asked for single mode and does not get it back.
  // After the fallback, joined() therefore waits for the publisher alone, and join() sends the
  // offer as a message of its own.
  auto a = joined("alice", true);
  EXPECT_TRUE(a->join_response.subscriber_primary);
  EXPECT_EQ(server_.signaling().count("/rtc"), 1u);
}

TEST_F(MediaServerTest, AddTrackIsAnsweredWithTheTrackAndTheOthersAreTold) {
  auto a = joined("alice");
  auto b = joined("bob");
  lp::SignalRequest add;
  lp::AddTrackRequest request;
  // The cid is chosen by the client and comes back in the answer, which ties the answer to this
  // request; the sid is given by the server.
  request.cid = "cam-1";
  request.name = "camera";
  request.type = lp::TrackType::Video;
  add.message = lp::SignalRequest::AddTrack{request};
  a->send(add);
  // Searches a fresh copy of all messages on each call and returns the response by value, because
  // that copy is gone when the call ends.
  auto published = [&]() -> std::optional<lp::TrackPublishedResponse> {
    for (auto& m : a->messages())
      if (auto* p = std::get_if<lp::SignalResponse::TrackPublished>(&m)) return p->value;
    return std::nullopt;
  };
  for (int i = 0; i < 400 && !published(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(published());
  EXPECT_EQ(published()->cid, "cam-1");
  ASSERT_TRUE(published()->track);
  EXPECT_TRUE(published()->track->sid.starts_with("TR_"));
  // Bob also gets updates that are not about this track, so the test looks for alice with exactly
  // one track of the right name.
  auto told = [&] {
    for (auto& m : b->messages())
      if (auto* u = std::get_if<lp::SignalResponse::Update>(&m))
        for (auto& p : u->value.participants)
          if (p.identity == "alice" && p.tracks.size() == 1 && p.tracks[0].name == "camera") return true;
    return false;
  };
  for (int i = 0; i < 400 && !told(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(told());
}

// Opens a second, bare signal connection in alice's name, with no peer connection behind it, and
// looks only at the first message the server sends on it.
TEST_F(MediaServerTest, ResumeIsAnsweredWithTheLastReliableSequenceOrRefused) {
  auto a = joined("alice");
  auto b = joined("bob");
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(a->send_user(true, "x", seq));
  // Once bob has all three, the server has surely handled them, so the sequence in its answer is
  // settled.
  ASSERT_TRUE(b->wait_received(true, 3));
  // The sid goes into the address and names the participant being resumed.
  auto sid = server_.participant("r", "alice")->sid;
  livekit::signal_client::SignalOptions options;
  auto address = livekit::signal_client::connect_url(server_.url(), options, false, true, 1, sid, nullptr).value();
  auto stream = rt_.block_on(livekit::signal_client::SignalStream::connect(address, MediaServer::token("r", "alice"), 5s));
  ASSERT_TRUE(stream);
  auto first = first_message(stream->second);
  ASSERT_TRUE(first);
  auto* reconnect = std::get_if<lp::SignalResponse::Reconnect>(first.get());
  ASSERT_NE(reconnect, nullptr);
  // The highest sequence alice sent, 3, and not the number of the next one expected.
  EXPECT_EQ(reconnect->value.last_message_seq, 3u);
  rt_.block_on(livekit::signal_client::SignalStream::close(std::move(stream->first), true));

  server_.refuse_resumes(true);
  // The connection itself still opens. The refusal comes as a leave message on it, asking for a
  // full reconnect.
  auto refused = rt_.block_on(livekit::signal_client::SignalStream::connect(address, MediaServer::token("r", "alice"), 5s));
  ASSERT_TRUE(refused);
  auto leave = first_message(refused->second);
  ASSERT_TRUE(leave);
  auto* request = std::get_if<lp::SignalResponse::Leave>(leave.get());
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->value.action, lp::LeaveRequest::Action::Reconnect);
  rt_.block_on(livekit::signal_client::SignalStream::close(std::move(refused->first), true));
}

// The join fails during signaling, so no client is stored, the pump never starts and the
// destructor has nothing to close.
TEST_F(MediaServerTest, TokensWithoutRoomOrIdentityAreRefused) {
  TestParticipant p(rt_, factory_);
  EXPECT_FALSE(p.join(server_.url(), "not-a-token"));
  EXPECT_NE(p.error.find("401"), std::string::npos) << p.error;
}

class DeparturesTest : public MediaServerTest {
 protected:
  // One second is long enough to look in while the place is still held and short enough to wait
  // out in a test.
  DeparturesTest() : MediaServerTest(MediaServer::Options{.departure_timeout = 1s}) {}
};

// A participant whose signaling ends without a leave keeps its place for a resume; when it does
// not come back in time it leaves, and the others hear of it.
TEST_F(DeparturesTest, ALostParticipantLeavesWhenItsTimeRunsOut) {
  auto a = joined("alice");
  auto b = joined("bob");
  // Copied while alice is still listed; after her departure the lookup finds nobody.
  const std::string alice = server_.participant("r", "alice")->sid;
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  // 300 ms lies well inside the one second timeout, so alice must still have her place.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server_.participant("r", "alice")) << "left before its time";
  // Matched by sid and state, so the earlier updates about alice, sent while she was active, do
  // not count.
  auto gone = b->wait_message<lp::SignalResponse::Update>([&](const lp::SignalResponse::Update& u) {
    for (auto& p : u.value.participants)
      if (p.sid == alice && p.state == lp::ParticipantInfo::State::Disconnected) return true;
    return false;
  });
  EXPECT_TRUE(gone);
  EXPECT_FALSE(server_.participant("r", "alice"));
  EXPECT_TRUE(server_.participant("r", "bob"));
}

}  // namespace
}  // namespace media_server_test
