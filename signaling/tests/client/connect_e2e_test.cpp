// Joining against the test server over ws:// and wss://.
#include <boost/url.hpp>

#include "client/join_request.h"
#include "client/transport/proxy.h"
#include "livekit_test/connect_proxy.h"
#include "e2e_fixture.h"
#include "protocol/codec.h"

namespace e2e {
namespace {

using ConnectTest = SignalE2eTest;

// Follows one session from join through a message to close, and looks at both ends: the client's
// state and what the server recorded.
TEST_P(ConnectTest, JoinsAndCloses) {
  auto joined = connect("tok");
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_EQ(joined->join_response.participant->sid, "PA_test");
  EXPECT_FALSE(joined->client->single_peer_connection());
  EXPECT_EQ(joined->client->lifecycle_state().kind, SignalLifecycleStateKind::Connected);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/rtc");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_NE(requests[0].query.find("sdk=rust"), std::string::npos);

  auto client = joined->client;
  run(client->send(mute("TR_1")));
  auto session = server_.wait_for_session();
  // The end of send on the client does not show that the server has read the message, so the test
  // waits for it before comparing.
  ASSERT_TRUE(session->wait_for_received(1));
  EXPECT_EQ(muted_sids(session->received()), std::vector<std::string>{"TR_1"});

  run(client->close());
  EXPECT_EQ(client->lifecycle_state().kind, SignalLifecycleStateKind::Closed);
  EXPECT_TRUE(session->wait_ended());
  run(client->close());  // a second close returns at once
  EXPECT_EQ(client->lifecycle_state().kind, SignalLifecycleStateKind::Closed);
}

// single_peer_connection selects the v1 path. Only the start of the query is checked here; the
// address tests decode the whole request.
TEST_P(ConnectTest, VersionOnePathCarriesTheOffer) {
  SignalOptions options;
  options.single_peer_connection = true;
  lp::SessionDescription offer;
  offer.type = "offer";
  offer.sdp = "v=0";
  auto joined = connect("tok", options, offer);
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_TRUE(joined->client->single_peer_connection());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/rtc/v1");
  EXPECT_TRUE(requests[0].query.starts_with("join_request=")) << requests[0].query;
  run(joined->client->close());
}

// A 404 on the v1 path makes the same connect call try again on /rtc. single_peer_connection()
// then answers false although the options asked for it, so callers must read the mode from the
// client.
TEST_P(ConnectTest, NotFoundOnVersionOneFallsBackToVersionZero) {
  server_.set_upgrade("/rtc/v1", livekit_test::Upgrade::refuse(404, "no such path"));
  SignalOptions options;
  options.single_peer_connection = true;
  lp::SessionDescription offer;
  offer.type = "offer";
  offer.sdp = "v=0";
  auto joined = connect("tok", options, offer);
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_FALSE(joined->client->single_peer_connection());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/rtc/v1");
  EXPECT_EQ(requests[1].path, "/rtc");
  EXPECT_EQ(requests[1].query.find("join_request"), std::string::npos) << "the offer does not travel on v0";
  // The fallback goes straight to v0, without asking the validate address about the v1 refusal.
  EXPECT_EQ(server_.count("/rtc/v1/validate"), 0u);
  run(joined->client->close());
}

// After a refused upgrade the client asks the validate address, and that answer shapes the error.
// A 401 or 503 there replaces the upgrade's status and brings its body along; a 200 explains
// nothing, so the upgrade's own status is reported, as in handshake(404).
TEST_P(ConnectTest, RefusalIsExplainedByTheValidateAnswer) {
  struct Case {
    bool v1;
    unsigned upgrade_status;
    unsigned validate_status;
    SignalError expected;
    const char* validate_path;
  };
  const Case cases[] = {
      {false, 401, 401, SignalError::client(401, "invalid token"), "/rtc/validate"},
      {true, 403, 401, SignalError::client(401, "invalid token"), "/rtc/v1/validate"},  // 403 on v1 is not retried
      {false, 404, 200, SignalError::handshake(404), "/rtc/validate"},                  // 404 on v0 is not retried
      {false, 401, 503, SignalError::server(503, "invalid token"), "/rtc/validate"},
  };
  for (const auto& c : cases) {
    // Each case has its own server, so the request counts start at zero and the last request
    // belongs to this case.
    livekit_test::LiveKitTestServer server(livekit_test::LiveKitTestServer::Options{GetParam(), std::nullopt});
    // The fixture did this for server_; the server made here needs its CA added too.
    if (GetParam()) shared_websocket_transport()->add_trusted_certificate(server.ca_pem());
    server.set_upgrade(c.v1 ? "/rtc/v1" : "/rtc", livekit_test::Upgrade::refuse(c.upgrade_status, "refused"));
    server.set_validate(livekit_test::HttpAnswer{c.validate_status, {}, "invalid token", {}, false});
    SignalOptions options;
    options.single_peer_connection = c.v1;
    auto joined = run(SignalClient::connect(server.url(), "tok", options));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), c.expected) << joined.error().debug();
    EXPECT_EQ(server.count(c.validate_path), 1u);
    // Zero on v1 shows that a 403 starts no fallback; one on v0 shows that the upgrade was not
    // repeated.
    EXPECT_EQ(server.count("/rtc"), c.v1 ? 0u : 1u);
    auto validate = server.requests().back();
    EXPECT_EQ(validate.header("Authorization"), "Bearer tok");
    EXPECT_FALSE(validate.query.empty()) << "the join query is kept";
  }
  EXPECT_EQ(SignalError::client(401, "invalid token").to_string(), "client error: 401 Unauthorized - invalid token");
}

// The token would travel in the Authorization header, where a line break cannot stand, so connect
// fails before it opens a connection.
TEST_P(ConnectTest, TokenWithALineBreakMakesNoTraffic) {
  auto joined = connect("to\nken");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), SignalError::token_format());
  // Leaves time for a stray request to arrive; an empty list right after the call would prove
  // little.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server_.requests().empty());
}

// The server sends an update ahead of its join response. The client reads past it, and the
// response queue is empty afterwards, so the update is not delivered late either.
TEST_P(ConnectTest, MessagesBeforeTheJoinAreDropped) {
  auto upgrade = livekit_test::Upgrade::accept();
  lp::SignalResponse update;
  update.message = lp::SignalResponse::Update{};
  upgrade.before_join.push_back(update);
  server_.set_upgrade("/rtc", upgrade);
  auto joined = connect();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->responses.try_recv().error(), zorv_rt::TryRecvError::empty);
  run(joined->client->close());
}

TEST_P(ConnectTest, StreamEndingBeforeTheJoinIsClosed) {
  // Without a join response to send, the server opens the WebSocket and stays silent.
  server_.set_upgrade("/rtc", livekit_test::Upgrade::accept(std::nullopt));
  // connect blocks this thread until the join ends, so the server side has to be closed from a
  // second one.
  std::thread closer([&] {
    if (auto s = server_.wait_for_session()) s->close();
  });
  auto joined = connect();
  // Comes before the first ASSERT, which may return from the test: destroying a std::thread that
  // is still joinable ends the process.
  closer.join();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), SignalError::closed());
}

TEST_P(ConnectTest, DroppedUpgradeIsAConnectionError) {
  server_.set_upgrade("/rtc", livekit_test::Upgrade::drop());
  auto joined = connect();
  ASSERT_FALSE(joined);
  // The kind is Connection here, unlike a refused upgrade, whose status can be reported as a
  // handshake error.
  EXPECT_EQ(joined.error().kind(), SignalErrorKind::Connection) << joined.error().debug();
}

// Runs each test twice, with false for ws and true for wss.
INSTANTIATE_TEST_SUITE_P(Schemes, ConnectTest, ::testing::Bool(), scheme_name);

// A server that opens the WebSocket and says nothing: the join wait ends after 5 s of the
// runtime's clock.
class SilentServerTest : public SignalE2eTest {
 protected:
  // Static because the constructor assigns it while preparing the base class argument, before any
  // non-static member of this class exists. Each test gets a new clock.
  static inline std::shared_ptr<zorv_rt::ManualClock> clock_;
  SilentServerTest() : SignalE2eTest((clock_ = std::make_shared<zorv_rt::ManualClock>())) {}
};

TEST_P(SilentServerTest, JoinWaitEndsAfterFiveSeconds) {
  server_.set_upgrade("/rtc", livekit_test::Upgrade::accept(std::nullopt));
  SignalOptions options;
  options.connect_time_limit = std::chrono::nanoseconds::max();  // no open deadline: the join wait is the one timer
  // Spawned instead of run, since this thread has to move the clock while the join waits.
  auto task = rt_.spawn(SignalClient::connect(server_.url(), "tok", options));
  auto clock = clock_;
  ASSERT_TRUE(server_.wait_for_session());
  // The clock must not move before the join has set its timer: a timer set after the advance would
  // count from the later time and not fire at 5000 ms.
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(4999ms);
  // A real pause, so that a join ending too early at 4999 ms has time to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.is_finished());
  clock->advance(1ms);
  auto result = task.join_blocking();
  // The outer result belongs to the task, the inner one to connect.
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), SignalError::timeout("failed to receive livekit_protocol::JoinResponse"));
  // The released stream reads on until the server ends it.
  auto session = server_.sessions()[0];
  session->close();
  EXPECT_TRUE(session->wait_ended());
}

INSTANTIATE_TEST_SUITE_P(Schemes, SilentServerTest, ::testing::Bool(), scheme_name);

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

using ProxyTest = SignalE2eTest;

TEST_P(ProxyTest, JoinsThroughAConnectTunnel) {
  livekit_test::ConnectProxy proxy;
  std::string proxy_url = proxy.url();
  shared_websocket_transport()->set_proxy("http://user:pass@" + proxy_url.substr(7));
  auto joined = connect();
  // The transport is shared with other tests, so the proxy is removed before an ASSERT can leave
  // this one.
  shared_websocket_transport()->set_proxy(std::nullopt);
  ASSERT_TRUE(joined) << joined.error().to_string();
  auto targets = proxy.targets();
  ASSERT_EQ(targets.size(), 1u);
  // The proxy is asked for a tunnel to the server's own host and port, for plain ws as well as for
  // wss.
  EXPECT_EQ(targets[0], "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(proxy.last_authorization(), "Basic dXNlcjpwYXNz");
  run(joined->client->close());
}

INSTANTIATE_TEST_SUITE_P(Schemes, ProxyTest, ::testing::Bool(), scheme_name);

// A star matches any host, spaces after a comma are ignored, and an entry with a leading dot
// matches by ending. Without the dot a shared ending is not enough: b does not match ab. An empty
// list matches nothing.
TEST(ProxySettingTest, NoProxyList) {
  EXPECT_TRUE(no_proxy_matches("*", "a.b"));
  EXPECT_TRUE(no_proxy_matches("x.y, .b", "a.b"));
  EXPECT_TRUE(no_proxy_matches("a.b", "a.b"));
  EXPECT_FALSE(no_proxy_matches("b", "ab"));
  EXPECT_FALSE(no_proxy_matches("", "a.b"));
}

}  // namespace
}  // namespace e2e
