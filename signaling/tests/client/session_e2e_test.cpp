// Sending, queueing, keep-alive and the client task against the test server.
#include "client/connect_address.h"
#include "e2e_fixture.h"
#include "protocol/codec.h"
#include "zorv_rt/debug_fmt.h"
#include "zorv_rt/log.h"
#include "zorv_rt/log_control.h"

#include <spdlog/sinks/ostream_sink.h>

#include <limits>

namespace e2e {
namespace {

using SessionTest = SignalE2eTest;

lp::SignalRequest trickle(std::string candidate) {
  lp::SignalRequest r;
  lp::TrickleRequest t;
  t.candidate_init = std::move(candidate);
  r.message = lp::SignalRequest::Trickle{t};
  return r;
}

lp::SignalRequest offer() {
  lp::SignalRequest r;
  r.message = lp::SignalRequest::Offer{};
  return r;
}

// Fixes which requests bypass the queue. A pass-through request is written at once or dropped when
// there is no stream; the others may wait in the queue for a confirmed stream. The reconnect test
// below relies on offer and trickle being in the first group and mute in the second.
TEST(PassThroughTest, KindsByPlace) {
  EXPECT_TRUE(is_pass_through(offer()));
  EXPECT_TRUE(is_pass_through(trickle("c")));
  EXPECT_FALSE(is_pass_through(mute("x")));
  lp::SignalRequest r;
  r.message = lp::SignalRequest::Leave{};
  EXPECT_TRUE(is_pass_through(r));
  r.message = lp::SignalRequest::SyncState{};
  EXPECT_TRUE(is_pass_through(r));
  r.message = lp::SignalRequest::Simulate{};
  EXPECT_TRUE(is_pass_through(r));
  r.message = lp::SignalRequest::PingReq{};
  EXPECT_FALSE(is_pass_through(r));
  r.message = lp::SignalRequest::Ping{};
  EXPECT_FALSE(is_pass_through(r));
  r.message = lp::SignalRequest::UpdateLayers{};
  EXPECT_FALSE(is_pass_through(r));
}

// The session's reconnect, as the room engine drives it: the queue fills while no stream is
// confirmed and is flushed, in order, ahead of anything sent after the new stream is confirmed.
TEST_P(SessionTest, QueuedSendsFlushInOrderAfterReconnect) {
  auto joined = connect();
  ASSERT_TRUE(joined);
  auto client = joined->client;
  // Kept until the end of the test, to show that none of the mutes reached the old stream.
  auto first = server_.wait_for_session(1);

  run([](std::shared_ptr<SignalClient> c) -> asio::awaitable<void> {
    SignalTransport old;
    {
      // The write lock covers only the state change. The old transport is moved out and closed
      // after this scope, so other users of the lifecycle do not wait for the network.
      auto guard = co_await c->lifecycle_lock().write();
      auto out = SignalLifecycle::apply(c->lifecycle_state(), SignalLifecycleInput(SignalLifecycleInputKind::Reconnect));
      old = std::move(out.handed_back);
    }
    co_await SignalStream::close(std::move(old), true);
  }(client));
  // Once the server has seen the old stream end, the sends below can only be queued or dropped.
  ASSERT_TRUE(first->wait_ended());

  run(client->send(mute("A")));
  run(client->send(offer()));  // pass-through without a stream: dropped
  run(client->send(mute("B")));
  // Two, not three: A and B wait, and the offer has left no trace.
  EXPECT_EQ(client->queued_requests_for_testing(), 2u);

  auto address = connect_url(server_.url(), client->options(), false, true, std::nullopt, "PA_test", nullptr).value();
  // This opens a bare stream; the client does not use it until ReconnectComplete hands the
  // transport to its lifecycle.
  auto reopened = run(SignalStream::connect(address, client->token(), 5s));
  ASSERT_TRUE(reopened);
  auto second = server_.wait_for_session(2);
  run([](std::shared_ptr<SignalClient> c, SignalTransport t) -> asio::awaitable<void> {
    auto guard = co_await c->lifecycle_lock().write();
    auto out = SignalLifecycle::apply(c->lifecycle_state(),
                                      SignalLifecycleInput(SignalLifecycleInputKind::ReconnectComplete, std::move(t)));
    // ReconnectComplete installs the transport without confirming it, which is the state the next
    // two sends need.
    EXPECT_TRUE(out.accepted);
  }(client, std::move(reopened->first)));

  run(client->send(trickle("cand")));  // pass-through on the unconfirmed stream: at once
  run(client->send(mute("C")));        // queueable: waits for the confirmation
  // One message has arrived and it is no mute, so A, B and C are all still held back.
  ASSERT_TRUE(second->wait_for_received(1));
  EXPECT_TRUE(muted_sids(second->received()).empty());

  // The state change and the flush share one write lock. A send needs the read lock, so none can
  // slip in between and overtake the queued requests.
  run([](std::shared_ptr<SignalClient> c) -> asio::awaitable<void> {
    auto guard = co_await c->lifecycle_lock().write();
    auto out = SignalLifecycle::apply(c->lifecycle_state(), SignalLifecycleInput(SignalLifecycleInputKind::Reconnected));
    EXPECT_TRUE(out.accepted);
    co_await c->flush_queue(*c->lifecycle_state().transport);
  }(client));
  run(client->send(mute("D")));

  // Five in all: the trickle, then A, B and C from the queue, then D, sent directly.
  ASSERT_TRUE(second->wait_for_received(5));
  auto received = second->received();
  ASSERT_TRUE(received[0].message && std::holds_alternative<lp::SignalRequest::Trickle>(*received[0].message));
  EXPECT_EQ(muted_sids(received), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_TRUE(muted_sids(first->received()).empty());
  run(client->close());
}

TEST_P(SessionTest, SendAfterTheServerEndedTheStreamIsQueued) {
  auto joined = connect();
  ASSERT_TRUE(joined);
  auto client = joined->client;
  server_.wait_for_session()->drop();
  // The stream's tasks notice the end; a send then fails and the request is queued.
  ASSERT_TRUE(eventually([&] {
    // The first sends may still succeed, because the client has not yet noticed the drop. The test
    // therefore repeats the send until one is queued, and checks for more than zero instead of an
    // exact number.
    run(client->send(mute("late")));
    return client->queued_requests_for_testing() > 0;
  }));
  run(client->close());
}

// The client task on a runtime whose clock the test moves.
class KeepAliveTest : public SignalE2eTest {
 protected:
  // Static because the constructor assigns it while computing the base class's argument, when
  // non-static members of this class do not exist yet. Each test object replaces it with a new
  // clock, shared with the runtime.
  static inline std::shared_ptr<zorv_rt::ManualClock> clock_;
  KeepAliveTest() : SignalE2eTest((clock_ = std::make_shared<zorv_rt::ManualClock>())) {}

  // Joins a server that announces the given ping interval and timeout, in seconds. The client
  // takes both from the join response, so the response has to be installed before connecting.
  SignalJoin join(int ping_interval, int ping_timeout) {
    auto response = livekit_test::Upgrade::default_join();
    response.ping_interval = ping_interval;
    response.ping_timeout = ping_timeout;
    server_.set_upgrade("/rtc", livekit_test::Upgrade::accept(response));
    SignalOptions options;
    // In effect no limit, so that connecting cannot time out.
    options.connect_time_limit = std::chrono::nanoseconds::max();
    auto task = rt_.spawn(join_with_region_fallback(server_.url(), "tok", options));
    auto joined = task.join_blocking();
    // Two layers: the outer result says whether the task finished, the inner one whether the join
    // succeeded.
    EXPECT_TRUE(joined && *joined);
    return std::move(**joined);
  }

  // Blocks the test thread until the receiver yields; callers treat an empty result as a failure.
  std::optional<SignalEvent> next_event(SignalEventReceiver& events) {
    return run([](SignalEventReceiver& rx) -> asio::awaitable<std::optional<SignalEvent>> { co_return co_await rx.recv(); }(events));
  }
};

// Counts PingReq only; a request of the older Ping kind would not be included.
size_t pings(const std::vector<lp::SignalRequest>& received) {
  return static_cast<size_t>(std::count_if(received.begin(), received.end(), [](auto& r) {
    return r.message && std::holds_alternative<lp::SignalRequest::PingReq>(*r.message);
  }));
}

// With a 1 s interval and a 2 s timeout, pings go out at 0 s and 1 s, and at 2 s without any
// answer the client gives up.
TEST_P(KeepAliveTest, PingTimeoutClosesTheStream) {
  server_.set_auto_pong(false);
  auto joined = join(1, 2);
  auto session = server_.wait_for_session();
  // Each ping is awaited before the clock moves on, so the client has reached that point in its
  // schedule and no step is skipped.
  ASSERT_TRUE(session->wait_for_received(1)) << "the first ping goes out at once";
  EXPECT_EQ(pings(session->received()), 1u);
  clock_->advance(1s);
  ASSERT_TRUE(session->wait_for_received(2));
  clock_->advance(1s);  // two seconds without a message

  auto event = next_event(joined.events);
  ASSERT_TRUE(event);
  // Close has to be the very first event, since the silent server sent nothing that could be
  // forwarded before it.
  auto* closed = std::get_if<SignalEvent::Close>(&event->event);
  ASSERT_NE(closed, nullptr) << debug_text(*event);
  EXPECT_EQ(closed->reason, "ping timeout");
  EXPECT_TRUE(session->wait_ended()) << "the stream was closed";
  // The state is polled because the Close event may be delivered before the lifecycle has become
  // Offline.
  EXPECT_TRUE(eventually([&] {
    return run([](std::shared_ptr<SignalClient> c) -> asio::awaitable<bool> {
      auto guard = co_await c->lifecycle_lock().read();
      co_return c->lifecycle_state().kind == SignalLifecycleStateKind::Offline;
    }(joined.client));
  }));
  run(joined.client->close());
}

// The server answers each ping as if it had taken 250 ms: every later ping reports that
// round-trip time, and the answers keep the stream alive.
TEST_P(KeepAliveTest, PongsKeepTheStreamAliveAndMeasureRtt) {
  constexpr int64_t kRtt = 250;
  server_.set_auto_pong(false);
  server_.on_request([](livekit_test::SignalSession& session, const lp::SignalRequest& request) {
    if (!request.message) return;
    if (auto* ping = std::get_if<lp::SignalRequest::PingReq>(&*request.message)) {
      lp::SignalResponse pong;
      // The client subtracts the first field from its own time. For a ping stamped 10000 the pong
      // carries 9750, so an answer handled at 10003 measures 253 ms.
      pong.message = lp::SignalResponse::PongResp{lp::Pong{ping->value.timestamp - kRtt, ping->value.timestamp}};
      session.send(std::move(pong));
    }
  });
  auto joined = join(1, 2);
  auto session = server_.wait_for_session();
  // Taking the forwarded pong before advancing shows that the client has seen it. The clock moves
  // 5 s in total, well past the 2 s timeout, so the stream survives only if each answer restarts
  // the wait.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(session->wait_for_received(static_cast<size_t>(i)));
    auto event = next_event(joined.events);  // the pong, forwarded
    ASSERT_TRUE(event && std::holds_alternative<SignalEvent::Message>(event->event)) << (event ? debug_text(*event) : "none");
    clock_->advance(1s);
  }
  // One ping at once and one for each of the five advances.
  ASSERT_TRUE(session->wait_for_received(6));
  auto received = session->received();
  std::vector<int64_t> rtts;
  for (auto& r : received)
    if (auto* ping = std::get_if<lp::SignalRequest::PingReq>(&*r.message)) rtts.push_back(ping->value.rtt);
  ASSERT_GE(rtts.size(), 6u);
  EXPECT_EQ(rtts[0], 0) << "nothing measured before the first answer";
  for (size_t i = 1; i < rtts.size(); ++i) {
    EXPECT_GE(rtts[i], kRtt) << "ping " << i;
    // The upper bound leaves room for the real delay before an answer is handled, which adds to
    // the 250 ms.
    EXPECT_LT(rtts[i], kRtt + 5000) << "ping " << i;
  }
  EXPECT_EQ(joined.client->lifecycle_state().kind, SignalLifecycleStateKind::Connected);
  run(joined.client->close());
  auto last = next_event(joined.events);
  while (last && std::holds_alternative<SignalEvent::Message>(last->event)) last = next_event(joined.events);  // pongs in flight
  ASSERT_TRUE(last);
  // A close asked for by the client has its own reason, distinct from "ping timeout".
  EXPECT_EQ(std::get<SignalEvent::Close>(last->event).reason, "stream closed");
}

TEST_P(KeepAliveTest, NoKeepAliveWithoutIntervalOrTimeout) {
  // Either value being zero turns the keep-alive off, not just both together.
  for (auto [interval, timeout] : {std::pair{0, 0}, std::pair{0, 20}, std::pair{10, 0}}) {
    auto joined = join(interval, timeout);
    // All three joins go to the same server, so the newest session is the last one.
    auto session = server_.sessions().back();
    clock_->advance(1h);
    // An absence cannot be awaited, so the test gives the other threads real time in which to send
    // a wrong ping.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pings(session->received()), 0u) << interval << "/" << timeout;
    EXPECT_EQ(joined.events.try_recv().error(), zorv_rt::TryRecvError::empty) << "no ping timeout";
    run(joined.client->close());
  }
}

TEST_P(KeepAliveTest, SecretsStayOutOfLogs) {
  // The sink holds a reference to this stream, so it has to be replaced before the stream goes
  // away.
  std::ostringstream captured;
  zorv_rt::set_log_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  // Everything is logged, down to trace, so that a secret written at the lowest level is caught
  // too.
  zorv_rt::apply_log_filter(zorv_rt::parse_log_filter("trace").filter);

  auto response = livekit_test::Upgrade::default_join();
  lp::IceServer ice;
  ice.urls = {"turn:127.0.0.1"};
  ice.username = "user";
  // Each secret enters by its own way: this one in the join response, the others in the URL's
  // query, as the token argument and in a message from the server.
  ice.credential = "ICE-SECRET";
  response.ice_servers = {ice};
  server_.set_upgrade("/rtc", livekit_test::Upgrade::accept(response));
  auto joined = run(join_with_region_fallback(server_.url() + "/?x=QUERY-SECRET", "TOKEN-SECRET", SignalOptions{}));
  ASSERT_TRUE(joined) << joined.error().to_string();
  lp::SignalResponse refresh;
  refresh.message = lp::SignalResponse::RefreshToken{"REFRESHED-SECRET"};
  server_.wait_for_session()->send(refresh);
  for (;;) {  // the session logs what it gets; so does this test
    auto event = next_event(joined->events);
    ASSERT_TRUE(event);
    zorv_rt::logger("livekit::rtc_engine")->debug("signal event {}", debug_text(*event));
    auto* m = std::get_if<SignalEvent::Message>(&event->event);
    if (m && std::holds_alternative<lp::SignalResponse::RefreshToken>(*m->message)) break;
  }
  zorv_rt::logger("livekit::rtc_engine")->debug("join {}", zorv_rt::debug(joined->join_response));
  // Read without waiting: the client has to store the new token before it forwards the
  // RefreshToken event that ended the loop.
  EXPECT_EQ(joined->client->token(), "REFRESHED-SECRET");
  run(joined->client->close());
  // Detached before the text is read, so that later log lines no longer go to the captured stream.
  zorv_rt::set_log_sink(nullptr);

  std::string log = captured.str();
  // These two lines prove that the capture worked; with an empty log the checks for absent secrets
  // would pass for nothing.
  EXPECT_NE(log.find("connecting to"), std::string::npos) << log;
  EXPECT_NE(log.find("RefreshToken"), std::string::npos) << log;
  for (const char* secret : {"TOKEN-SECRET", "REFRESHED-SECRET", "ICE-SECRET", "QUERY-SECRET"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
}

// A pong names any time the server likes: one from before the epoch's range saturates the
// round-trip time the next ping reports.
TEST_P(KeepAliveTest, APongFromTheFarPastSaturatesTheRtt) {
  server_.set_auto_pong(false);
  server_.on_request([](livekit_test::SignalSession& session, const lp::SignalRequest& request) {
    if (!request.message || !std::holds_alternative<lp::SignalRequest::PingReq>(*request.message)) return;
    lp::SignalResponse pong;
    // Subtracting the smallest int64 from any present time exceeds the int64 range, and plain
    // signed arithmetic would be undefined there.
    pong.message = lp::SignalResponse::PongResp{lp::Pong{std::numeric_limits<int64_t>::min(), 0}};
    session.send(std::move(pong));
  });
  auto joined = join(1, 2);
  auto session = server_.wait_for_session();
  ASSERT_TRUE(session->wait_for_received(1));
  // The pong has to be handled before the clock moves, since the second ping is the one that
  // reports its result.
  auto event = next_event(joined.events);  // the pong, forwarded
  ASSERT_TRUE(event && std::holds_alternative<SignalEvent::Message>(event->event));
  clock_->advance(1s);
  ASSERT_TRUE(session->wait_for_received(2));
  std::vector<int64_t> rtts;
  for (auto& r : session->received())
    if (auto* ping = std::get_if<lp::SignalRequest::PingReq>(&*r.message)) rtts.push_back(ping->value.rtt);
  ASSERT_GE(rtts.size(), 2u);
  EXPECT_EQ(rtts[1], std::numeric_limits<int64_t>::max());
  run(joined.client->close());
}

// An empty refreshed token would fail every later resume: the one held stays.
TEST_P(KeepAliveTest, AnEmptyRefreshedTokenKeepsTheHeldOne) {
  auto joined = run(join_with_region_fallback(server_.url(), "tok", SignalOptions{}));
  ASSERT_TRUE(joined) << joined.error().to_string();
  auto session = server_.wait_for_session();
  // The order matters: "NEWER" has to be held before the empty token arrives. Both are forwarded
  // as events, so waiting for each shows that the client has processed it.
  for (const char* token : {"NEWER", ""}) {
    lp::SignalResponse refresh;
    refresh.message = lp::SignalResponse::RefreshToken{token};
    session->send(refresh);
    for (;;) {
      auto event = next_event(joined->events);
      ASSERT_TRUE(event);
      auto* m = std::get_if<SignalEvent::Message>(&event->event);
      if (m && std::holds_alternative<lp::SignalResponse::RefreshToken>(*m->message)) break;
    }
  }
  EXPECT_EQ(joined->client->token(), "NEWER");
  run(joined->client->close());
}

// Each test runs once per value of the flag, named by scheme_name. GoogleTest expands the suites
// when it is initialised, so the SessionTest defined further down is covered as well.
INSTANTIATE_TEST_SUITE_P(Schemes, SessionTest, ::testing::Bool(), scheme_name);
INSTANTIATE_TEST_SUITE_P(Schemes, KeepAliveTest, ::testing::Bool(), scheme_name);

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A server that stops reading: the write that backs up fails after its time limit, so the
// send (and the lifecycle's read lock it holds) does not wait forever.
TEST_P(SessionTest, StalledWriteFailsAfterItsTimeLimit) {
  SignalOptions options;
  options.write_time_limit = 300ms;
  auto joined = connect("tok", options);
  ASSERT_TRUE(joined);
  auto client = joined->client;
  server_.wait_for_session()->hold_reads();
  lp::SignalRequest big;
  lp::SessionDescription sdp;
  sdp.type = "offer";
  // 64 << 20 is 67,108,864 bytes, so the write cannot finish while the server is not reading.
  sdp.sdp = std::string(64u << 20, 'x');  // far beyond the socket buffers
  big.message = lp::SignalRequest::Offer{sdp};
  auto started = std::chrono::steady_clock::now();
  run(client->send(std::move(big)));  // fails and is dropped (pass-through)
  // Far above the 300 ms limit to allow for slow machines, yet enough to tell a failed write from
  // an endless one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  run(client->send(mute("after")));  // the stream is gone: queued
  // Only the mute is counted: the failed offer was dropped, not queued for another try.
  EXPECT_EQ(client->queued_requests_for_testing(), 1u);
  run(client->close());
  EXPECT_EQ(client->lifecycle_state().kind, SignalLifecycleStateKind::Closed);
}

}  // namespace
}  // namespace e2e
