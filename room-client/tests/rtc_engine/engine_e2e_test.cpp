// The engine against the test media server: a dropped signaling connection is resumed, a
// refused resume becomes a restart, a server's leave skips the backoff, and a reconnection
// gives up after its last attempt.
#include <gtest/gtest.h>

#include <thread>

#include "zorv_test/log_lines.h"
#include "rtc_engine/rtc_engine.h"
#include "server_test.h"

namespace livekit::rtc_engine {
namespace {

using namespace server_test;

// What a room does with the reconnection's stage events: acknowledges them at once.
void acknowledge(EngineEvent& e) {
  std::visit(
      [](auto& stage) {
        if constexpr (requires { stage.tx; }) stage.tx.reset();
      },
      e.event);
}

class RtcEngineTest : public server_test::ServerTest {
 public:
  RtcEngine::Connected connect(const std::string& identity, BackoffOptions backoff = {},
                                zorv_rt::Duration connection_wait = std::chrono::seconds(15)) {
    EngineOptions options;
    options.session.factory = factory_;
    options.backoff = backoff;
    options.connection_wait = connection_wait;
    return connect_as<RtcEngine>(identity, options);
  }

  // Events until `pred` accepts one (20 s at most); the ones seen on the way are kept.
  template <class Pred>
  bool wait_for(EngineEventReceiver& rx, std::vector<EngineEvent>& seen, Pred pred) {
    return server_test::pick_event(rt_, rx, 20s, [&](EngineEvent& e) -> std::optional<bool> {
      acknowledge(e);
      seen.push_back(std::move(e));
      if (pred(seen.back())) return true;
      return std::nullopt;
    }).has_value();
  }

  static std::optional<std::string> data_text(const EngineEvent& e) {
    auto* d = std::get_if<EngineEvent::Data>(&e.event);
    if (!d) return std::nullopt;
    return std::string(d->payload.begin(), d->payload.end());
  }

  std::vector<std::string> received_texts(EngineEventReceiver& rx, size_t n) {
    std::vector<EngineEvent> seen;
    std::vector<std::string> texts;
    while (texts.size() < n && wait_for(rx, seen, [](const EngineEvent& e) { return data_text(e).has_value(); }))
      texts.push_back(*data_text(seen.back()));
    return texts;
  }

  template <class T>
  static size_t count_of(const std::vector<EngineEvent>& seen) {
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [](auto& e) { return std::holds_alternative<T>(e.event); }));
  }
};

TEST_F(RtcEngineTest, DroppedSignalIsResumedWithoutLossOrDuplicates) {
  auto a = connect("alice");
  auto b = connect("bob");
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(rt_.block_on(a.engine->publish_data(user_packet(std::to_string(i)), DataPacketKind::Reliable)));
  // The channel took them; once the server has them too, a resume has nothing to send again.
  for (int i = 0; i < 500 && server_.last_reliable_sequence("r", "alice") < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_.last_reliable_sequence("r", "alice"), 3u);
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  std::vector<EngineEvent> seen;
  ASSERT_TRUE(wait_for(a.events, seen, [](auto& e) { return std::holds_alternative<EngineEvent::Resumed>(e.event); }));
  EXPECT_EQ(count_of<EngineEvent::Resuming>(seen), 1u);
  for (int i = 4; i <= 6; ++i)
    ASSERT_TRUE(rt_.block_on(a.engine->publish_data(user_packet(std::to_string(i)), DataPacketKind::Reliable)));
  EXPECT_EQ(received_texts(b.events, 6), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_.duplicate_packets(), 0u);
  rt_.block_on(a.engine->close());
  rt_.block_on(b.engine->close());
}

// The new connection breaking while the room is still being told of the resume is a break of
// its own: another reconnection follows instead of nobody noticing.
TEST_F(RtcEngineTest, ABreakWhileTheRoomHearsOfTheResumeIsReconnectedToo) {
  auto a = connect("alice");
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  // The resume's last stage, left unanswered for now: the reconnection waits for the room.
  auto resumed = pick_event(rt_, a.events, 20s, [](EngineEvent& e) -> std::optional<EngineEvent> {
    if (std::holds_alternative<EngineEvent::Resumed>(e.event)) return std::move(e);
    acknowledge(e);
    return std::nullopt;
  });
  ASSERT_TRUE(resumed);
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  std::this_thread::sleep_for(500ms);  // the engine hears of the break meanwhile
  acknowledge(*resumed);
  std::vector<EngineEvent> seen;
  EXPECT_TRUE(wait_for(a.events, seen, [](auto& e) { return std::holds_alternative<EngineEvent::Resumed>(e.event); }));
  EXPECT_EQ(count_of<EngineEvent::Resuming>(seen), 1u);
  EXPECT_TRUE(rt_.block_on(a.engine->publish_data(user_packet("after"), DataPacketKind::Reliable)));
  rt_.block_on(a.engine->close());
}

// Without the packet before the drop, about one run in six fails: the server fails B's
// subscriber connection while A restarts, B restarts too, and A's packet, relayed to B's old
// or not yet open channel, is lost (the server counts it relayed). B's sid shows it.
TEST_F(RtcEngineTest, RefusedResumeRestartsWithANewSession) {
  auto a = connect("alice");
  auto b = connect("bob");
  auto first_sid = rt_.block_on(a.engine->session()).value()->participant_sid();
  auto b_sid = rt_.block_on(b.engine->session()).value()->participant_sid();
  ASSERT_TRUE(rt_.block_on(a.engine->publish_data(user_packet("before"), DataPacketKind::Reliable)));
  ASSERT_EQ(received_texts(b.events, 1), (std::vector<std::string>{"before"}));
  server_.refuse_resumes(true);
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  std::vector<EngineEvent> seen;
  ASSERT_TRUE(wait_for(a.events, seen, [](auto& e) { return std::holds_alternative<EngineEvent::Restarted>(e.event); }));
  EXPECT_EQ(count_of<EngineEvent::Resuming>(seen), 1u);
  EXPECT_EQ(count_of<EngineEvent::Restarting>(seen), 1u);
  auto session = rt_.block_on(a.engine->session());
  ASSERT_TRUE(session);
  EXPECT_NE((*session)->participant_sid(), first_sid);
  ASSERT_TRUE(rt_.block_on(a.engine->publish_data(user_packet("after restart"), DataPacketKind::Reliable)));
  EXPECT_EQ(received_texts(b.events, 1), (std::vector<std::string>{"after restart"}))
      << "relayed " << server_.relayed_packets() << " connected " << server_.media_connected("r", "alice")
      << " bob restarted " << (b.engine->current_session()->participant_sid() != b_sid);
  rt_.block_on(a.engine->close());
  rt_.block_on(b.engine->close());
}

template <class T>
std::vector<size_t> positions_of(const std::vector<EngineEvent>& seen) {
  std::vector<size_t> at;
  for (size_t i = 0; i < seen.size(); ++i)
    if (std::holds_alternative<T>(seen[i].event)) at.push_back(i);
  return at;
}

// The server ends A's peer connections: the engine reports the failure, its resume cannot
// bring the connections back, and it restarts with a new session; the room is told each
// stage in order, and A's data reaches B again.
TEST_F(RtcEngineTest, FailedPeerConnectionRestartsWithANewSession) {
  auto a = connect("alice", BackoffOptions{}, std::chrono::seconds(3));
  auto b = connect("bob");
  ASSERT_TRUE(rt_.block_on(a.engine->publish_data(user_packet("before"), DataPacketKind::Reliable)));
  ASSERT_EQ(received_texts(b.events, 1), (std::vector<std::string>{"before"}));
  auto first_sid = rt_.block_on(a.engine->session()).value()->participant_sid();
  ASSERT_TRUE(server_.fail_peer_connections("r", "alice"));
  std::vector<EngineEvent> seen;
  ASSERT_TRUE(wait_for(a.events, seen, [](auto& e) { return std::holds_alternative<EngineEvent::Restarted>(e.event); }));
  auto restarting = positions_of<EngineEvent::Restarting>(seen);
  auto signal_restarted = positions_of<EngineEvent::SignalRestarted>(seen);
  ASSERT_EQ(restarting.size(), 1u);
  ASSERT_EQ(signal_restarted.size(), 1u);
  EXPECT_LT(restarting[0], signal_restarted[0]);
  EXPECT_LE(count_of<EngineEvent::Resuming>(seen), 1u);
  EXPECT_EQ(count_of<EngineEvent::Resumed>(seen), 0u);
  auto& join = std::get<EngineEvent::SignalRestarted>(seen[signal_restarted[0]].event).join_response;
  ASSERT_TRUE(join.participant);
  EXPECT_NE(join.participant->sid, first_sid);
  auto session = rt_.block_on(a.engine->session());
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->participant_sid(), join.participant->sid);
  // The reconnection ends just after it tells the room it restarted.
  for (int i = 0; i < 500 && a.engine->reconnecting(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(a.engine->reconnecting());
  ASSERT_TRUE(rt_.block_on(a.engine->publish_data(user_packet("after"), DataPacketKind::Reliable)));
  EXPECT_EQ(received_texts(b.events, 1), (std::vector<std::string>{"after"}));
  rt_.block_on(a.engine->close());
  rt_.block_on(b.engine->close());
}

// A room that never acknowledges a stage does not hold the reconnection for ever.
TEST_F(RtcEngineTest, UnacknowledgedStagesDoNotHoldTheReconnection) {
  EngineOptions options;
  options.session.factory = factory_;
  options.ack_wait = std::chrono::milliseconds(300);
  auto a = rt_.block_on(RtcEngine::connect(server_.url(), MediaServer::token("r", "alice"), options));
  ASSERT_TRUE(a);
  server_.refuse_resumes(true);
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  // Stage events are kept (never acknowledged) until the restart is done.
  std::vector<EngineEvent> kept;
  bool restarted = server_test::pick_event(rt_, a->events, 20s, [&](EngineEvent& e) -> std::optional<bool> {
    kept.push_back(std::move(e));
    if (std::holds_alternative<EngineEvent::Restarted>(kept.back().event)) return true;
    return std::nullopt;
  }).has_value();
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(rt_.block_on(a->engine->session()));
  rt_.block_on(a->engine->close());
}

// A leave asking to reconnect restarts at once, without trying a resume.
TEST_F(RtcEngineTest, ReconnectLeaveRestartsAtOnce) {
  auto a = connect("alice");
  lp::LeaveRequest leave;
  leave.action = lp::LeaveRequest::Action::Reconnect;
  lp::SignalResponse m;
  m.message = lp::SignalResponse::Leave{leave};
  ASSERT_TRUE(server_.send_to("r", "alice", m));
  std::vector<EngineEvent> seen;
  ASSERT_TRUE(wait_for(a.events, seen, [](auto& e) { return std::holds_alternative<EngineEvent::Restarted>(e.event); }));
  EXPECT_EQ(count_of<EngineEvent::Resuming>(seen), 0u);
  EXPECT_EQ(count_of<EngineEvent::Restarting>(seen), 1u);
  EXPECT_EQ(count_of<EngineEvent::SignalRestarted>(seen), 1u);
  EXPECT_TRUE(rt_.block_on(a.engine->session()));
  rt_.block_on(a.engine->close());
}

// A leave from the server while a reconnection attempt runs asks for the next attempt at once:
// once that attempt fails, the restart follows without the backoff's wait.
TEST_F(RtcEngineTest, AServersLeaveDuringAnAttemptSkipsTheBackoff) {
  zorv_test::LogLines log({"livekit::rtc_engine"});
  EngineOptions options;
  options.session.factory = factory_;
  options.connection_wait = 3s;
  // Alice does not see the server end her connections within the attempt's limit, so her old
  // subscriber connection still says connected: it must not count as resumed before the limit
  // ends the attempt (with both at 3 s, whichever timer ran first decided).
  options.resume_settle = 60s;
  options.ack_wait = 60s;
  auto a = rt_.block_on(RtcEngine::connect(server_.url(), MediaServer::token("r", "alice"), options));
  ASSERT_TRUE(a);
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  // The resume holds while the room has not acknowledged that its signalling is back; meanwhile
  // the server ends the peer connections (the attempt will fail) and sends its leave.
  auto signal_resumed = pick_event(rt_, a->events, 20s, [](EngineEvent& e) -> std::optional<EngineEvent> {
    if (std::holds_alternative<EngineEvent::SignalResumed>(e.event)) return std::move(e);
    acknowledge(e);
    return std::nullopt;
  });
  ASSERT_TRUE(signal_resumed);
  ASSERT_TRUE(server_.fail_peer_connections("r", "alice"));
  lp::LeaveRequest leave;
  leave.action = lp::LeaveRequest::Action::Resume;
  lp::SignalResponse m;
  m.message = lp::SignalResponse::Leave{leave};
  ASSERT_TRUE(server_.send_to("r", "alice", m));
  ASSERT_TRUE(eventually([&] { return log.has("received session close: \"server request to leave\""); }));
  EXPECT_FALSE(log.has("retry_now signalled"));
  acknowledge(*signal_resumed);

  std::vector<EngineEvent> seen;
  ASSERT_TRUE(wait_for(a->events, seen, [](auto& e) { return std::holds_alternative<EngineEvent::Restarted>(e.event); }));
  EXPECT_EQ(count_of<EngineEvent::Restarting>(seen), 1u);
  EXPECT_EQ(log.with("retry_now signalled, skipping reconnect backoff").size(), 1u);
  EXPECT_TRUE(rt_.block_on(a->engine->publish_data(user_packet("after"), DataPacketKind::Reliable)));
  rt_.block_on(a->engine->close());
}

TEST_F(RtcEngineTest, GivesUpAfterTheLastAttempt) {
  auto a = connect("alice", BackoffOptions{1ms, 2ms});
  server_.refuse_resumes(true);
  server_.signaling().set_upgrade("/rtc", livekit_test::Upgrade::refuse(503, "down"));
  const size_t before = server_.signaling().count("/rtc");
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  std::vector<EngineEvent> seen;
  ASSERT_TRUE(wait_for(a.events, seen, [](auto& e) { return std::holds_alternative<EngineEvent::Resuming>(e.event); }));
  // A packet published while the reconnection runs waits for it, and fails when it gives up.
  auto waiting = rt_.block_on([](std::shared_ptr<RtcEngine> engine) -> asio::awaitable<zorv_rt::JoinHandle<EngineResult>> {
    co_return zorv_rt::spawn(engine->publish_data(user_packet("late"), DataPacketKind::Reliable), "late publish");
  }(a.engine));
  ASSERT_TRUE(wait_for(a.events, seen, [](auto& e) { return std::holds_alternative<EngineEvent::Disconnected>(e.event); }));
  auto late = waiting.join_blocking();
  ASSERT_TRUE(late);
  ASSERT_FALSE(*late);
  // "engine is closed", or "closed" when it got the old session just before the engine closed.
  EXPECT_TRUE(late->error().to_string().starts_with("connection error: ")) << late->error().to_string();
  auto error = a.engine->last_reconnect_error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "connection error: failed to reconnect after 40");
  EXPECT_EQ(server_.signaling().count("/rtc") - before, 40u) << "one resume, then 39 restarts";
  EXPECT_FALSE(rt_.block_on(a.engine->session()));
}

// The server refuses us for good: the reconnection makes no further attempt and the room is told
// why. (A resume is never validated, so a rejected token shows only in a restart's join.)
TEST_F(RtcEngineTest, ARejectedTokenOrTheServersDisconnectEndsTheReconnectionAtOnce) {
  struct Case {
    std::string identity;
    unsigned status;  // the restart's answer and its validation; 0: no restart is reached
    bool disconnect;  // the resume is answered with a leave request (Disconnect, RoomDeleted)
    std::string error;
    DisconnectReason reason;
    size_t connections;  // after the drop: the resume, then the restart
  };
  const Case cases[] = {
      {"ann", 401, false, "connection error: authentication failed during reconnect", DisconnectReason::JoinFailure, 2},
      {"abe", 403, false, "connection error: authentication failed during reconnect", DisconnectReason::JoinFailure, 2},
      {"amy", 0, true, "connection error: server requested disconnect during resume", DisconnectReason::RoomDeleted, 1},
  };
  for (const auto& c : cases) {
    auto a = connect(c.identity, BackoffOptions{1ms, 2ms});
    if (c.disconnect)
      server_.refuse_resumes_with(lp::LeaveRequest::Action::Disconnect, lp::DisconnectReason::RoomDeleted);
    else
      server_.refuse_resumes(true);
    if (c.status) {
      server_.signaling().set_upgrade("/rtc", livekit_test::Upgrade::refuse(c.status, "no"));
      livekit_test::HttpAnswer rejected;
      rejected.status = c.status;
      rejected.body = "invalid token";
      server_.signaling().set_validate(rejected);
    }
    const size_t before = server_.signaling().count("/rtc");
    ASSERT_TRUE(server_.drop_signal("r", c.identity));
    std::vector<EngineEvent> seen;
    ASSERT_TRUE(wait_for(a.events, seen, [](auto& e) { return std::holds_alternative<EngineEvent::Disconnected>(e.event); }))
        << c.identity;
    EXPECT_EQ(std::get<EngineEvent::Disconnected>(seen.back().event).reason, c.reason) << c.identity;
    // The reconnection ends right after the close it made.
    for (int i = 0; i < 500 && a.engine->reconnecting(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(a.engine->reconnecting()) << c.identity;
    auto error = a.engine->last_reconnect_error();
    ASSERT_TRUE(error) << c.identity;
    EXPECT_EQ(error->to_string(), c.error);
    EXPECT_EQ(server_.signaling().count("/rtc") - before, c.connections) << c.identity;
    EXPECT_FALSE(rt_.block_on(a.engine->session())) << c.identity;

    server_.refuse_resumes(false);
    server_.signaling().set_upgrade("/rtc", livekit_test::Upgrade::accept(std::nullopt));
    server_.signaling().set_validate(livekit_test::HttpAnswer{});
  }
}

// The connect waits for the peer connections: when they cannot come up (this factory leaves
// loopback out, and the namespace has nothing else) the connect fails once the wait runs out,
// and the session it made is closed.
TEST_F(RtcEngineTest, ConnectFailsWhenThePeerConnectionsNeverComeUp) {
  EngineOptions options;
  options.session.factory = livekit_ffi::create_peer_connection_factory(false, false);
  options.connection_wait = 1s;
  const auto started = std::chrono::steady_clock::now();
  auto c = rt_.block_on(RtcEngine::connect(server_.url(), MediaServer::token("r", "alice"), options));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "connection error: wait_pc_connection timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  for (int i = 0; i < 500 && server_.participant("r", "alice"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(server_.participant("r", "alice")) << "the failed session still holds its place";
}

}  // namespace
}  // namespace livekit::rtc_engine
