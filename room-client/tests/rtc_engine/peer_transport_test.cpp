// The peer transport on a real peer connection, answered by a second one on loopback.
#include <gtest/gtest.h>

#include "bridge_peer.h"
#include "rtc_engine/peer_transport.h"
#include "zorv_rt/runtime.h"

namespace livekit::rtc_engine {
namespace {

using namespace std::chrono_literals;

zorv_rt::RuntimeOptions runtime_options() {
  zorv_rt::RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

class PeerTransportTest : public ::testing::Test {
 protected:
  PeerTransportTest()
      : rt_(runtime_options()),
        transport_(std::make_shared<PeerTransport>(TransportTarget::Publisher, local_.pc, /*recvonly_munging=*/true)) {
    transport_->set_on_offer([this](const livekit_ffi::SessionDescription& offer) {
      std::lock_guard lock(mutex_);
      offers_.push_back(offer.stringify());
    });
    (void)local_.pc->create_data_channel("_reliable", {});
  }

  // Closing the connections first: their callbacks (which use the transport and the runtime)
  // are done when close returns.
  ~PeerTransportTest() override {
    local_.pc->close();
    remote_.pc->close();
  }

  // The added candidate's coroutine keeps the transport alive: it may still run when the test ends.
  static boost::asio::awaitable<void> add_candidate(std::shared_ptr<PeerTransport> transport,
                                                    std::shared_ptr<livekit_ffi::IceCandidate> candidate) {
    (void)co_await transport->add_ice_candidate(std::move(candidate));
  }

  std::vector<std::string> offers() {
    std::lock_guard lock(mutex_);
    return offers_;
  }

  // The remote side answers the last offer; the answer goes through the transport.
  EngineResult answer_last_offer() {
    auto offer = livekit_ffi::create_session_description(livekit_ffi::SdpType::Offer, offers().back()).value();
    EXPECT_TRUE(bridge_test::set_remote(*remote_.pc, std::move(offer)).ok());
    auto answer = bridge_test::create_answer(*remote_.pc).value();
    auto copy = answer->clone();
    EXPECT_TRUE(bridge_test::set_local(*remote_.pc, std::move(answer)).ok());
    return rt_.block_on(transport_->set_remote_description(std::move(copy)));
  }

  bridge_test::Peer local_, remote_;
  zorv_rt::Runtime rt_;
  std::shared_ptr<PeerTransport> transport_;
  std::mutex mutex_;
  std::vector<std::string> offers_;
};

TEST_F(PeerTransportTest, OfferIsHandedOnAndTheAnswerConnects) {
  // Candidates of the remote side arrive before any answer: held back, applied after it.
  remote_.events->rec.update([&] {
    remote_.events->forward_candidate = [this](std::shared_ptr<livekit_ffi::IceCandidate> c) {
      auto copy = livekit_ffi::create_ice_candidate(c->sdp_mid(), c->sdp_mline_index(), c->candidate()).value();
      rt_.spawn(add_candidate(transport_, copy)).detach();
    };
  });
  local_.events->rec.update([&] {
    local_.events->forward_candidate = [this](std::shared_ptr<livekit_ffi::IceCandidate> c) {
      auto copy = livekit_ffi::create_ice_candidate(c->sdp_mid(), c->sdp_mline_index(), c->candidate()).value();
      remote_.courier->post([pc = remote_.pc, copy] { (void)bridge_test::add_candidate(*pc, copy); });
    };
  });
  ASSERT_TRUE(rt_.block_on(transport_->create_offer()));
  ASSERT_EQ(offers().size(), 1u);
  ASSERT_TRUE(answer_last_offer());
  EXPECT_TRUE(local_.events->wait_state(livekit_ffi::PeerConnectionState::Connected));
}

TEST_F(PeerTransportTest, OfferAskedForWhileAwaitingTheAnswerIsMadeOnceAfterIt) {
  ASSERT_TRUE(rt_.block_on(transport_->create_offer()));
  ASSERT_TRUE(rt_.block_on(transport_->create_offer()));
  ASSERT_TRUE(rt_.block_on(transport_->create_offer()));
  EXPECT_EQ(offers().size(), 1u) << "no offer while one waits for its answer";
  ASSERT_TRUE(answer_last_offer());
  EXPECT_EQ(offers().size(), 2u) << "exactly one offer after the answer";
  ASSERT_TRUE(answer_last_offer());
  EXPECT_EQ(offers().size(), 2u);
}

TEST_F(PeerTransportTest, OffersAreRewritten) {
  livekit_ffi::RtpTransceiverInit inactive;
  inactive.direction = 3;  // inactive
  ASSERT_TRUE(local_.pc->add_transceiver_for_media(livekit_ffi::MediaType::Video, inactive));
  livekit_ffi::RtpTransceiverInit sendrecv;
  ASSERT_TRUE(local_.pc->add_transceiver_for_media(livekit_ffi::MediaType::Audio, sendrecv));
  ASSERT_TRUE(rt_.block_on(transport_->create_offer()));
  auto offer = offers().back();
  EXPECT_NE(offer.find("a=recvonly"), std::string::npos);
  EXPECT_EQ(offer.find("a=inactive"), std::string::npos);
  EXPECT_NE(offer.find(";stereo=1"), std::string::npos);
  EXPECT_EQ(local_.pc->current_local_description(), nullptr);
  auto pending = local_.pc->get_transceivers();
  EXPECT_EQ(pending.size(), 2u);
}

TEST_F(PeerTransportTest, StartBitrateOnTheFirstVideoOfferOnly) {
  livekit_ffi::RtpTransceiverInit sendrecv;
  ASSERT_TRUE(local_.pc->add_transceiver_for_media(livekit_ffi::MediaType::Video, sendrecv));
  rt_.block_on(transport_->set_start_bitrate_target(2'500'000, false));
  rt_.block_on(transport_->set_connection_setup_time(2s));
  ASSERT_TRUE(rt_.block_on(transport_->create_offer()));
  EXPECT_NE(offers().back().find("x-google-start-bitrate=825"), std::string::npos);
  ASSERT_TRUE(answer_last_offer());
  // A later offer is not rewritten again (the library may repeat the applied parameters).
  rt_.block_on(transport_->set_start_bitrate_target(5'000'000, true));
  ASSERT_TRUE(rt_.block_on(transport_->create_offer()));
  EXPECT_EQ(offers().back().find("x-google-start-bitrate=4500"), std::string::npos);
}

// Mended: a closed connection fails the offer instead of reporting success without one.
TEST_F(PeerTransportTest, ClosedConnectionFailsTheOffer) {
  local_.pc->close();
  auto r = rt_.block_on(transport_->create_offer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connection error: peer connection is closed, cannot create offer");
  EXPECT_TRUE(offers().empty());
}

}  // namespace
}  // namespace livekit::rtc_engine
