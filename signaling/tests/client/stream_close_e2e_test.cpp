// Closing a stream writes what is queued, then the WebSocket closing handshake.
#include "client/connect_address.h"
#include "e2e_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace e2e {
namespace {

using StreamCloseTest = SignalE2eTest;

lp::SignalRequest::Message mute_message(std::string sid) { return *mute(std::move(sid)).message; }

struct OpenStream {
  SignalTransport transport;
  ResponseReceiver responses;
};

// Requests queued behind a write the server is slow to take, then close: every request is
// written and answered with success, and the server sees a close frame, with the close
// command (the client's close) and without it (the engine's reconnect).
TEST_P(StreamCloseTest, QueuedRequestsAreWrittenBeforeTheClosingHandshake) {
  for (bool send_close_command : {true, false}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(testing::Message() << "close command " << send_close_command << ", round " << round);
      const size_t before = server_.sessions().size();
      auto address = connect_url(server_.url(), SignalOptions{}, false, false, std::nullopt, "", nullptr).value();
      auto opened = run(SignalStream::connect(address, "tok", 5s));
      ASSERT_TRUE(opened) << opened.error().to_string();
      OpenStream stream{std::move(opened->first), std::move(opened->second)};
      auto session = server_.wait_for_session(before + 1);
      ASSERT_TRUE(session);
      session->hold_reads();

      // A first request large enough to back up in the socket buffers, then four small ones.
      std::vector<zorv_rt::JoinHandle<std::expected<void, SignalError>>> sends;
      lp::SessionDescription big;
      big.type = "offer";
      big.sdp = std::string(8u << 20, 'x');
      SignalStream* raw = stream.transport.get();
      sends.push_back(rt_.spawn(raw->send(lp::SignalRequest::Offer{big})));
      std::this_thread::sleep_for(50ms);
      // The four start on one strand in the order posted, and each is queued before its first
      // wait, so the queue's order does not depend on how busy the workers are.
      auto strand = asio::make_strand(rt_.io());
      std::vector<std::future<std::expected<void, SignalError>>> mutes;
      for (int i = 0; i < 4; ++i)
        mutes.push_back(asio::co_spawn(strand, raw->send(mute_message(std::to_string(i))), asio::use_future));
      std::this_thread::sleep_for(100ms);
      auto closing = rt_.spawn(SignalStream::close(std::move(stream.transport), send_close_command));
      std::this_thread::sleep_for(100ms);
      session->resume_reads();
      ASSERT_TRUE(closing.join_blocking());
      for (auto& s : sends) {
        auto r = s.join_blocking();
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r) << r->error().to_string();
      }
      for (auto& m : mutes) {
        ASSERT_EQ(m.wait_for(10s), std::future_status::ready);
        auto r = m.get();
        EXPECT_TRUE(r) << r.error().to_string();
      }
      ASSERT_TRUE(session->wait_ended());
      EXPECT_TRUE(session->ended_with_close_frame());
      EXPECT_EQ(muted_sids(session->received()), (std::vector<std::string>{"0", "1", "2", "3"}));
    }
  }
}

// With nothing queued, every close ends with the closing handshake.
TEST_P(StreamCloseTest, IdleCloseAlwaysSendsACloseFrame) {
  for (int round = 0; round < 30; ++round) {
    const size_t before = server_.sessions().size();
    auto address = connect_url(server_.url(), SignalOptions{}, false, false, std::nullopt, "", nullptr).value();
    auto opened = run(SignalStream::connect(address, "tok", 5s));
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto session = server_.wait_for_session(before + 1);
    ASSERT_TRUE(session);
    run(SignalStream::close(std::move(opened->first), true));
    ASSERT_TRUE(session->wait_ended());
    EXPECT_TRUE(session->ended_with_close_frame()) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, StreamCloseTest, ::testing::Bool(), scheme_name);

}  // namespace
}  // namespace e2e
