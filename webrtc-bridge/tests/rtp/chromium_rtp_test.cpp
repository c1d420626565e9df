// RTP senders and receivers against headless Chromium over loopback: our test pattern goes to
// Chromium and Chromium's canvas comes back on the same video line; both ends' statistics, our
// parameters and streams, and a pinned encoder backend on a live stream.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge_peer.h"
#include "chromium_peer.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtc_runtime.h"
#include "rtp_stats.h"
#include "test_pattern_source.h"

namespace {

using namespace bridge_test;
using livekit_ffi::MediaType;
using livekit_ffi::PeerConnectionState;
using nlohmann::json;
using zorv_test::ChromiumPeer;

constexpr uint32_t kSendRecv = 0;

template <class F>
bool eventually(F probe, std::chrono::milliseconds limit = kWait) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class VideoWithChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    chrome_ = std::make_unique<ChromiumPeer>();
    chrome_->on_event([this](const json& e) {
      if (e.value("event", "") != "candidate") return;
      auto candidate = livekit_ffi::create_ice_candidate(e["sdpMid"].get<std::string>(), e["sdpMLineIndex"].get<int>(),
                                                         e["candidate"].get<std::string>());
      if (candidate)
        ours_.pc->add_ice_candidate(*candidate, webrtc_bridge::peer_connection::ffi::PeerContext::make(0),
                                    [](webrtc_bridge::peer_connection::ffi::PeerContextBox, livekit_ffi::RtcError) {});
    });
    ours_.events->rec.update([&] {
      ours_.events->forward_candidate = [this](std::shared_ptr<livekit_ffi::IceCandidate> c) {
        ours_.courier->post([this, line = c->candidate(), mid = c->sdp_mid(), index = c->sdp_mline_index()] {
          std::lock_guard lock(chrome_mutex_);
          if (!chrome_) return;
          try {
            chrome_->call("candidate", {{"candidate", line}, {"sdpMid", mid}, {"sdpMLineIndex", index}});
          } catch (const std::exception&) {
          }
        });
      };
    });
    chrome_->call("create");

    auto track = ours_.factory->runtime()->get_or_create_media_stream_track(
        ours_.factory->rtc_factory()->CreateVideoTrack("pattern", source_.get()));
    transceiver_ = ours_.pc->add_transceiver(track, {.direction = kSendRecv, .stream_ids = {"zorv"}}).value();

    auto offer = create_offer(*ours_.pc);
    ASSERT_TRUE(offer);
    auto sdp = (*offer)->stringify();
    ASSERT_TRUE(set_local(*ours_.pc, std::move(*offer)).ok());
    auto answer = chrome_->call("answer", {{"sdp", sdp}, {"canvas", {{"width", 240}, {"height", 180}}}});
    auto desc = livekit_ffi::create_session_description(livekit_ffi::SdpType::Answer, answer["sdp"]);
    ASSERT_TRUE(desc) << desc.error();
    ASSERT_TRUE(set_remote(*ours_.pc, std::move(*desc)).ok());
    ASSERT_TRUE(ours_.events->wait_state(PeerConnectionState::Connected));
  }

  void TearDown() override {
    source_->stop();
    ours_.events->rec.update([&] { ours_.events->forward_candidate = nullptr; });
    ours_.pc->close();
    std::lock_guard lock(chrome_mutex_);
    chrome_.reset();
  }

  json chromium_video() {
    std::lock_guard lock(chrome_mutex_);
    return chrome_->call("videoStats");
  }
  double chromium_decoded() {
    auto s = chromium_video();
    return s.contains("inbound") ? s["inbound"]["framesDecoded"].get<double>() : 0;
  }

  Peer ours_;
  std::mutex chrome_mutex_;
  std::unique_ptr<ChromiumPeer> chrome_;
  rtc::scoped_refptr<TestPatternSource> source_ = TestPatternSource::start(320, 240);
  std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver_;
};

TEST_F(VideoWithChromium, EachSideDecodesTheOthersPictureAtItsSize) {
  ASSERT_TRUE(eventually([&] { return chromium_decoded() > 10; }));
  auto theirs = chromium_video()["inbound"];
  EXPECT_EQ(theirs["frameWidth"], 320);
  EXPECT_EQ(theirs["frameHeight"], 240);

  auto receiver = transceiver_->receiver();
  ASSERT_TRUE(eventually([&] { return first_value(stats_of(*receiver).json, "inbound-rtp", "framesDecoded") > 10; }));
  auto report = stats_of(*receiver).json;
  EXPECT_EQ(first_value(report, "inbound-rtp", "frameWidth"), 240);
  EXPECT_EQ(first_value(report, "inbound-rtp", "frameHeight"), 180);

  auto sent = stats_of(*transceiver_->sender()).json;
  EXPECT_GT(first_value(sent, "outbound-rtp", "framesEncoded"), 10);
  EXPECT_EQ(first_value(sent, "outbound-rtp", "frameWidth"), 320);
}

TEST_F(VideoWithChromium, ParametersAndStreamsOfTheNegotiatedLine) {
  EXPECT_FALSE(transceiver_->mid().empty());
  EXPECT_EQ(transceiver_->direction(), kSendRecv);
  EXPECT_EQ(transceiver_->current_direction(), kSendRecv);

  auto sent = transceiver_->sender()->get_parameters();
  ASSERT_FALSE(sent.codecs.empty());
  auto vp8 = std::find_if(sent.codecs.begin(), sent.codecs.end(), [](auto& c) { return c.name == "VP8"; });
  ASSERT_NE(vp8, sent.codecs.end());
  EXPECT_EQ(vp8->clock_rate, 90000);
  EXPECT_EQ(transceiver_->sender()->stream_ids(), std::vector<std::string>{"zorv"});

  auto receiver = transceiver_->receiver();
  auto received = receiver->get_parameters();
  ASSERT_FALSE(received.codecs.empty());
  EXPECT_TRUE(std::any_of(received.codecs.begin(), received.codecs.end(), [](auto& c) { return c.name == "VP8"; }));

  auto streams = receiver->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->id(), chromium_video()["streamId"].get<std::string>());
  // The receiver's track and the stream's track are one wrapper (the runtime's cache).
  ASSERT_EQ(streams[0]->video_tracks().size(), 1u);
  EXPECT_EQ(streams[0]->video_tracks()[0], receiver->track());
}

TEST_F(VideoWithChromium, APinnedBackendKeepsTheStreamGoing) {
  ASSERT_TRUE(eventually([&] { return chromium_decoded() > 10; }));
  for (uint32_t backend : {1u, 0u}) {
    transceiver_->sender()->set_video_encoder_backend(backend);
    double before = chromium_decoded();
    EXPECT_TRUE(eventually([&] { return chromium_decoded() > before + 30; })) << backend;
  }
}

}  // namespace
