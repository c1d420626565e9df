// Sessions against the test media server: real WebSocket, real peer connections on loopback.
#include <gtest/gtest.h>

#include "livekit_ffi/rtc_runtime.h"
#include "livekit_test/livekit_test_server.h"
#include "zorv_test/log_lines.h"
#include "rtc_engine/rtc_session.h"
#include "server_test.h"

namespace livekit::rtc_engine {
namespace {

using namespace server_test;

// Members are public because the free helpers below, exchange_one and next_close, take the fixture
// by reference and use its runtime.
class RtcSessionTest : public server_test::ServerTest {
 public:
  SessionOptions options() {
    SessionOptions o;
    // Sessions made from these options share one factory and with it the library's threads, so
    // holding up a thread for one holds it up for the others.
    o.factory = factory_;
    return o;
  }

  RtcSession::Connected connect(const std::string& identity, bool single = false) {
    auto o = options();
    o.signal_options.single_peer_connection = single;
    return connect_as<RtcSession>(identity, o);
  }

  // The next Data event within 10 s (other events are skipped).
  std::optional<SessionEvent::Data> next_data(SessionEventReceiver& rx) {
    // Skipped events are taken off the channel for good, so a test that needs another kind of
    // event has to wait for that one first.
    return server_test::next_of<SessionEvent::Data>(rt_, rx, 10s);
  }

  static std::string text(const SessionEvent::Data& d) { return std::string(d.payload.begin(), d.payload.end()); }
};

TEST_F(RtcSessionTest, ReliablePacketsArriveOnceAndInOrderLossyOnesArrive) {
  auto a = connect("alice");
  auto b = connect("bob");
  EXPECT_TRUE(a.session->participant_sid().starts_with("PA_"));
  // All 20 are published before any is read. Reading them back by number then catches a loss, a
  // swap or a repeat, since each would shift the text expected next.
  for (int i = 1; i <= 20; ++i) {
    auto sent = rt_.block_on(a.session->publish_data(user_packet("r" + std::to_string(i)), DataPacketKind::Reliable));
    ASSERT_TRUE(sent) << sent.error().debug();
  }
  for (int i = 1; i <= 20; ++i) {
    auto d = next_data(b.events);
    ASSERT_TRUE(d) << "packet " << i;
    EXPECT_EQ(text(*d), "r" + std::to_string(i));
    EXPECT_EQ(d->participant_identity, "alice");
    EXPECT_EQ(d->participant_sid, a.session->participant_sid());
    EXPECT_EQ(d->kind, DataPacketKind::Reliable);
  }
  // Numbering starts at 1 and each packet takes one number, so 20 packets end at 20.
  EXPECT_EQ(server_.last_reliable_sequence("r", "alice"), 20u);
  ASSERT_TRUE(rt_.block_on(a.session->publish_data(user_packet("lossy"), DataPacketKind::Lossy)));
  auto lossy = next_data(b.events);
  ASSERT_TRUE(lossy);
  EXPECT_EQ(text(*lossy), "lossy");
  EXPECT_EQ(lossy->kind, DataPacketKind::Lossy);
  rt_.block_on(a.session->close());
  rt_.block_on(b.session->close());
}

// The leave reaches the server before the transports close, which waits for the library's
// signaling thread: a close held up behind that thread (asleep here for 3 s, as a busy machine
// can hold it) has still left at once, and the others hear of it.
TEST_F(RtcSessionTest, TheLeaveGoesBeforeTheTransportsClose) {
  auto a = connect("alice");
  // Bob's library threads of his own, which nothing holds up.
  auto bobs = options();
  bobs.factory = loopback_factory();
  auto b = connect_as<RtcSession>("bob", bobs);
  // Posted before the close starts, so whatever the close needs from the signaling thread queues
  // up behind the sleep.
  factory_->runtime()->signaling_thread()->PostTask([] { std::this_thread::sleep_for(3s); });
  // Spawned rather than awaited: the test has to listen on bob's side while alice's close is still
  // held up.
  auto closing = rt_.spawn(a.session->close(), "alice closes");
  using State = livekit_protocol::ParticipantInfo::State;
  // The 2 s limit must stay below the 3 s sleep. A leave sent only after the transports had closed
  // would reach bob after 3 s at the earliest and fail the wait.
  auto left = pick_event(rt_, b.events, 2s, [](SessionEvent& e) -> std::optional<bool> {
    if (auto* update = std::get_if<SessionEvent::ParticipantUpdate>(&e.event))
      for (const auto& p : update->updates)
        if (p.identity == "alice" && p.state == State::Disconnected) return true;
    return std::nullopt;
  });
  EXPECT_TRUE(left) << "bob heard of alice's leave only once her transports had closed";
  // The close must be over before the fixture is torn down, as it still works with the session and
  // the shared factory.
  EXPECT_TRUE(closing.join_blocking().has_value());
  rt_.block_on(b.session->close());
}

TEST_F(RtcSessionTest, FifteenKibibytesPassTooLargeIsRefused) {
  auto a = connect("alice");
  auto b = connect("bob");
  auto big = std::string(15 * 1024, 'x');
  ASSERT_TRUE(rt_.block_on(a.session->publish_data(user_packet(big), DataPacketKind::Reliable)));
  auto d = next_data(b.events);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload.size(), big.size());
  auto limit = a.session->negotiated_max_message_size();
  // With a limit of 0 the payload below would be empty and the refusal would prove nothing.
  ASSERT_GT(limit, 0u);
  // The payload alone fills the limit; the packet's encoding adds bytes on top, so the whole is
  // just too large.
  auto refused = rt_.block_on(a.session->publish_data(user_packet(std::string(limit, 'y')), DataPacketKind::Reliable));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("internal error: data packet size (")) << refused.error().to_string();
  EXPECT_NE(refused.error().to_string().find("exceeds the negotiated maximum message size (" + std::to_string(limit) +
                                             " bytes)"),
            std::string::npos);
  rt_.block_on(a.session->close());
  rt_.block_on(b.session->close());
}

void exchange_one(RtcSessionTest& t, RtcSession::Connected& from, RtcSession::Connected& to, const std::string& text) {
  auto sent = t.rt_.block_on(from.session->publish_data(user_packet(text), DataPacketKind::Reliable));
  // A fatal assertion here ends only this helper; the calling test goes on with its next line.
  ASSERT_TRUE(sent) << sent.error().debug();
  auto d = t.next_data(to.events);
  ASSERT_TRUE(d);
  EXPECT_EQ(RtcSessionTest::text(*d), text);
}

TEST_F(RtcSessionTest, SingleConnectionJoinCarriesTheFirstOffer) {
  auto a = connect("alice", true);
  auto b = connect("bob", true);
  // Both joins went to the single-connection path, so neither fell back.
  EXPECT_EQ(server_.signaling().count("/rtc/v1"), 2u);
  EXPECT_FALSE(a.join_response.subscriber_primary);
  exchange_one(*this, a, b, "one connection");
  exchange_one(*this, b, a, "both ways");
  rt_.block_on(a.session->close());
  rt_.block_on(b.session->close());
}

TEST_F(RtcSessionTest, SingleConnectionFallsBackToTwoConnections) {
  // Has to be in place before alice connects. Her first try is refused with 404 and she joins
  // through /rtc, which together with bob's ordinary join makes the count of 2 below.
  server_.signaling().set_upgrade("/rtc/v1", livekit_test::Upgrade::refuse(404));
  auto a = connect("alice", true);
  auto b = connect("bob");
  EXPECT_EQ(server_.signaling().count("/rtc"), 2u);
  EXPECT_TRUE(a.join_response.subscriber_primary);
  exchange_one(*this, a, b, "after the fallback");
  exchange_one(*this, b, a, "and back");
  rt_.block_on(a.session->close());
  rt_.block_on(b.session->close());
}

// The next Close event within 10 s (other events are skipped).
std::optional<SessionEvent::Close> next_close(RtcSessionTest& t, SessionEventReceiver& rx) {
  return server_test::next_of<SessionEvent::Close>(t.rt_, rx, 10s);
}

// The signal connection drops while the server loses two reliable packets: the resume learns
// the server's last sequence, the two are sent again, and nothing arrives twice.
TEST_F(RtcSessionTest, SignalDropResumesWithoutLossOrDuplicates) {
  auto a = connect("alice");
  auto b = connect("bob");
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(rt_.block_on(a.session->publish_data(user_packet(std::to_string(i)), DataPacketKind::Reliable)));
  // Reading all five first makes sure the server has taken them before it starts losing packets;
  // otherwise the loss could hit one of these and the sequence below would not be 5.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(next_data(b.events)) << i;

  server_.lose_data_from("r", "alice", true);
  for (int i = 6; i <= 7; ++i)
    ASSERT_TRUE(rt_.block_on(a.session->publish_data(user_packet(std::to_string(i)), DataPacketKind::Reliable)));
  std::this_thread::sleep_for(200ms);  // let the lost packets reach the server
  // Turned off before the drop, so that the packets sent again after the resume get through.
  server_.lose_data_from("r", "alice", false);
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  // The session reports the drop as an event, with the action to take; the test then starts the
  // resume itself.
  auto closed = next_close(*this, a.events);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->action, LeaveAction::Resume);

  auto resumed = rt_.block_on(a.session->resume(ReconnectReason::RrSignalDisconnected));
  ASSERT_TRUE(resumed) << resumed.error().debug();
  // The server has seen up to 5, which tells the session that 6 and 7 are the ones to send again.
  EXPECT_EQ(resumed->last_message_seq, 5u);
  ASSERT_TRUE(rt_.block_on(a.session->publish_data(user_packet("8"), DataPacketKind::Reliable)));
  std::vector<std::string> got;
  for (int i = 6; i <= 8; ++i) {
    auto d = next_data(b.events);
    ASSERT_TRUE(d) << i;
    got.push_back(text(*d));
  }
  // The packets sent again come ahead of the new one, although 8 was published right after the
  // resume.
  EXPECT_EQ(got, (std::vector<std::string>{"6", "7", "8"}));
  // A late duplicate needs time to reach the server before its counter is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_.duplicate_packets(), 0u);
  // Packets sent again keep their numbers. With fresh ones, 6 and 7 would go out as 8 and 9 and
  // the new packet would end at 10.
  EXPECT_EQ(server_.last_reliable_sequence("r", "alice"), 8u);
  // The resumed signaling connection carries requests again.
  lp::SignalRequest mute;
  mute.message = lp::SignalRequest::Mute{lp::MuteTrackRequest{"TR_x", true}};
  rt_.block_on(a.session->send_request(mute));
  rt_.block_on(a.session->close());
  rt_.block_on(b.session->close());
}

// A resume applies what the server answers about ICE servers and relaying to both connections:
// TURN credentials expire, and a server may switch a participant to relay only. ICE servers of
// the program's own configuration stay.
TEST_F(RtcSessionTest, ResumeTakesTheServersIceServersAndRelaySetting) {
  const lp::IceServer turn{{"turn:127.0.0.1:3478?transport=udp"}, "user-2", "fresh"};
  const livekit_ffi::IceServer own{{"stun:127.0.0.1:3479"}, "", ""};
  struct Case {
    std::string identity;
    std::vector<livekit_ffi::IceServer> configured;
    lp::ClientConfigSetting force_relay;
    std::vector<std::string> expected_urls;
    int32_t expected_transport;  // 1 relay only, 3 all
  };
  // With nothing configured, alice takes the server's TURN entry and goes relay only. Ann has a
  // server of her own, so the one the server sends is ignored and she stays on all transports.
  const Case cases[] = {
      {"alice", {}, lp::ClientConfigSetting::Enabled, turn.urls, 1},
      {"ann", {own}, lp::ClientConfigSetting::Disabled, own.urls, 3},
  };
  for (const auto& c : cases) {
    auto o = options();
    o.rtc_config.ice_servers = c.configured;
    auto a = connect_as<RtcSession>(c.identity, o);
    lp::ClientConfiguration configuration;
    configuration.force_relay = c.force_relay;
    // Set before the drop, so the answer is ready whenever the resume arrives.
    server_.answer_resumes_with({turn}, configuration);
    ASSERT_TRUE(server_.drop_signal("r", c.identity));
    ASSERT_TRUE(next_close(*this, a.events));
    // Created afresh for each case and only after the drop, so it holds the lines of this one
    // resume and exactly one answer is expected.
    zorv_test::LogLines log({"livekit::rtc_engine::rtc_session"});
    auto resumed = rt_.block_on(a.session->resume(ReconnectReason::RrSignalDisconnected));
    ASSERT_TRUE(resumed) << resumed.error().debug();
    // The answer is logged without the TURN credential.
    auto answers = log.with("received reconnect response: ReconnectResponse {");
    ASSERT_EQ(answers.size(), 1u);
    // The user name shows that the TURN entry was logged at all; without this check, the missing
    // credential could just mean a missing entry.
    EXPECT_NE(answers[0].find("user-2"), std::string::npos) << answers[0];
    EXPECT_EQ(answers[0].find("fresh"), std::string::npos) << answers[0];
    auto subscriber = a.session->sync_view().subscriber;
    ASSERT_TRUE(subscriber);
    // Both connections are checked, because updating just one would leave the other on the old
    // servers and relay setting.
    for (const auto& transport : {a.session->publisher(), subscriber}) {
      auto config = transport->peer_connection()->configuration();
      ASSERT_EQ(config.ice_servers.size(), 1u);
      EXPECT_EQ(config.ice_servers[0].urls, c.expected_urls);
      EXPECT_EQ(config.ice_transport_type, c.expected_transport);
    }
    rt_.block_on(a.session->close());
  }
}

TEST_F(RtcSessionTest, RefusedResumeFailsWithTheLeaveRequest) {
  auto a = connect("alice");
  // The refusal has to be set before the signal drops, so that the resume below meets it.
  server_.refuse_resumes(true);
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  ASSERT_TRUE(next_close(*this, a.events));
  auto resumed = rt_.block_on(a.session->resume(ReconnectReason::RrSignalDisconnected));
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().debug().find("LeaveRequest") != std::string::npos) << resumed.error().debug();
  // A failed resume does not replace the close; the session is still closed by its holder.
  rt_.block_on(a.session->close());
}

// Mended: a connect that fails after the join closes the signal connection it opened.
TEST(RtcSessionConnectTest, FailureAfterTheJoinClosesTheSignalClient) {
  livekit_test::LiveKitTestServer server;
  // This test doesn't use the fixture, whose constructor otherwise clears the proxy of the shared
  // transport.
  signal_client::shared_websocket_transport()->set_proxy(std::nullopt);
  auto join = livekit_test::Upgrade::default_join();
  // The participant is present, but its sid lacks the PA_ prefix that real joins show above. The
  // connect treats that as missing info and fails once the WebSocket is already open.
  join.participant->sid = "XX_1";
  server.set_upgrade("/rtc", livekit_test::Upgrade::accept(join));
  zorv_rt::Runtime rt(server_test::runtime_options());
  auto c = rt.block_on(RtcSession::connect(server.url(), "tok", SessionOptions{}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "internal error: Join response missing participant info");
  // The server's side of the connection outlives the failed connect, so the test can see how it
  // ended: within 5 s and with a close frame, not just a dropped socket.
  auto session = server.wait_for_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->wait_ended(5s));
  EXPECT_TRUE(session->ended_with_close_frame());
}

}  // namespace
}  // namespace livekit::rtc_engine
