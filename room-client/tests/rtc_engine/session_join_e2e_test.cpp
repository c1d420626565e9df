// What a session takes from the server's join, what it logs of the join and of its offers (never
// their secrets), and the report of a publisher channel that closes while the session stands.
#include <gtest/gtest.h>

#include <thread>

#include "livekit_ffi/data_channel.h"
#include "zorv_test/log_lines.h"
#include "rtc_engine/rtc_session.h"
#include "server_test.h"

namespace livekit::rtc_engine {
namespace {

using namespace server_test;

// Runs real sessions against the fixture's server and checks them from outside, through their
// transports' ICE configuration, their log lines and their data channels. Server answers and log
// captures are set up before connecting, because the join is consumed while connect_as runs. Tests
// that look at offers or channels publish a packet first, which gives the publisher something to
// negotiate and open.
constexpr std::string_view kSessionLog = "livekit::rtc_engine::rtc_session";

class SessionJoinTest : public server_test::ServerTest {
 public:
  SessionOptions options() {
    SessionOptions o;
    o.factory = factory_;
    return o;
  }
};

// Crosses two inputs: whose ICE servers win, and whether relay is forced. Configured servers
// replace the join's list, while the join's relay setting applies either way: "ada" keeps her own
// STUN URL and still gets transport type 1.
TEST_F(SessionJoinTest, TheJoinsIceServersAndRelaySettingConfigureBothTransports) {
  const lp::IceServer turn{{"turn:127.0.0.1:3478?transport=udp"}, "user-1", "join-secret"};
  const livekit_ffi::IceServer own{{"stun:127.0.0.1:3479"}, "", ""};
  struct Case {
    std::string identity;
    std::vector<livekit_ffi::IceServer> configured;
    std::optional<lp::ClientConfigSetting> force_relay;  // none: no client configuration
    std::vector<std::string> expected_urls;
    int32_t expected_transport;  // 1 relay only, 3 all
  };
  const Case cases[] = {
      {"alice", {}, lp::ClientConfigSetting::Enabled, turn.urls, 1},
      {"ann", {}, std::nullopt, turn.urls, 3},
      {"amy", {}, lp::ClientConfigSetting::Unset, turn.urls, 3},
      {"abe", {own}, lp::ClientConfigSetting::Disabled, own.urls, 3},
      {"ada", {own}, lp::ClientConfigSetting::Enabled, own.urls, 1},
  };
  for (const auto& c : cases) {
    std::optional<lp::ClientConfiguration> configuration;
    // A missing configuration and one that says Unset are different messages, yet both must leave
    // all transports allowed (3).
    if (c.force_relay) {
      configuration.emplace();
      configuration->force_relay = *c.force_relay;
    }
    // The TURN server is sent in every case, so "abe" and "ada" show that it is dropped when the
    // caller brings servers.
    server_.answer_joins_with({turn}, configuration);
    auto o = options();
    o.rtc_config.ice_servers = c.configured;
    auto a = connect_as<RtcSession>(c.identity, o);
    auto subscriber = a.session->sync_view().subscriber;
    ASSERT_TRUE(subscriber) << c.identity;
    for (const auto& transport : {a.session->publisher(), subscriber}) {
      auto config = transport->peer_connection()->configuration();
      // Exactly one entry shows the two lists are not merged, and makes the index below valid.
      ASSERT_EQ(config.ice_servers.size(), 1u) << c.identity;
      EXPECT_EQ(config.ice_servers[0].urls, c.expected_urls) << c.identity;
      EXPECT_EQ(config.ice_transport_type, c.expected_transport) << c.identity;
    }
    rt_.block_on(a.session->close());
  }
}

TEST_F(SessionJoinTest, TheJoinAndThePublishersOffersAreLoggedWithoutTheirSecrets) {
  server_.answer_joins_with({lp::IceServer{{"turn:127.0.0.1:3478"}, "user-1", "join-secret"}}, std::nullopt);
  zorv_test::LogLines log({kSessionLog});
  auto a = connect_as<RtcSession>("alice", options());
  // Offers are read below without waiting, so this publish must have brought one about by the time
  // it returns.
  ASSERT_TRUE(rt_.block_on(a.session->publish_data(user_packet("hi"), DataPacketKind::Reliable)));

  auto joins = log.with("received JoinResponse: ");
  ASSERT_EQ(joins.size(), 1u);
  // The URL and the sid must survive, so a log that hid the whole message would fail too.
  EXPECT_NE(joins[0].find("turn:127.0.0.1:3478"), std::string::npos) << joins[0];
  EXPECT_NE(joins[0].find(a.session->participant_sid()), std::string::npos);
  EXPECT_EQ(joins[0].find("join-secret"), std::string::npos) << joins[0];

  auto offers = log.with("sending publisher offer: ");
  ASSERT_FALSE(offers.empty());
  for (const auto& line : offers) {
    EXPECT_NE(line.find("a=ice-ufrag:"), std::string::npos) << line;
    // Every ICE password in the line is hidden.
    size_t at = 0, passwords = 0;
    // Each pass moves `at` beyond the marker, so the next search finds a later password; the ten
    // characters compared are the length of "<redacted>".
    while ((at = line.find("a=ice-pwd:", at)) != std::string::npos) {
      at += std::string_view("a=ice-pwd:").size();
      EXPECT_EQ(line.substr(at, 10), "<redacted>") << line;
      ++passwords;
    }
    // Without this count, a line with no password at all would pass the loop unchecked.
    EXPECT_GT(passwords, 0u) << line;
  }
  rt_.block_on(a.session->close());
}

TEST_F(SessionJoinTest, APublisherChannelThatClosesWhileTheSessionStandsIsReported) {
  zorv_test::LogLines log({kSessionLog});
  auto a = connect_as<RtcSession>("alice", options());
  ASSERT_TRUE(rt_.block_on(a.session->publish_data(user_packet("hi"), DataPacketKind::Reliable)));
  // Closed once the server holds its end (it has the packet), so that the close does not race
  // the channel's opening.
  ASSERT_TRUE(eventually([&] { return server_.last_reliable_sequence("r", "alice") == 1; }));
  std::shared_ptr<livekit_ffi::DataChannel> reliable;
  // The label alone does not say which side a channel belongs to; target 0 selects the
  // publisher's.
  for (const auto& [channel, target] : a.session->sync_view().data_channels)
    if (target == 0 && channel->label() == "_reliable") reliable = channel;
  ASSERT_TRUE(reliable);
  reliable->close();
  EXPECT_TRUE(eventually([&] { return log.has("publisher data channel '_reliable' closed unexpectedly"); }));

  // The session's own close takes its channels down without a word.
  rt_.block_on(a.session->close());
  // Silence cannot be polled for, so late close callbacks get a fixed time to log. The count then
  // stays at 1, from the channel closed by hand above.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.with("closed unexpectedly").size(), 1u);
}

}  // namespace
}  // namespace livekit::rtc_engine
