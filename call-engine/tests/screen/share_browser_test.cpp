// A screen share end to end: test pictures encoded by our own H.264 encoder leave as the share's
// pre-encoded track, pass the library's pass-through encoder unchanged and are decoded by
// headless Chromium at the share's size, showing the test picture.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <api/rtp_transceiver_interface.h>

#include <mutex>
#include <thread>

#include "bridge_peer.h"
#include "chromium_peer.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtc_runtime.h"
#include "video/screen_share_start.h"
#include "video_coding/fixed_video_encoder_selector.h"

namespace {

using namespace bridge_test;
using nlohmann::json;
using zorv_test::ChromiumPeer;

class ShareToChromium : public ::testing::Test {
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
  }

  void TearDown() override {
    if (stop_) stop_->store(true);
    ours_.events->rec.update([&] { ours_.events->forward_candidate = nullptr; });
    ours_.pc->close();
    std::lock_guard lock(chrome_mutex_);
    chrome_.reset();
    unsetenv("ZORV_SHARE");
    unsetenv("ZORV_ENCODER");
  }

  // Publishes the share's source on a send-only H.264 line pinned to the pass-through encoder.
  void publish(const std::shared_ptr<livekit_ffi::VideoTrackSource>& source) {
    auto track = ours_.factory->rtc_factory()->CreateVideoTrack("screen_share", source->rtc_source().get());
    auto wrapped = ours_.factory->runtime()->get_or_create_media_stream_track(track);
    livekit_ffi::RtpTransceiverInit init;
    init.direction = 1;  // send only
    auto transceiver = ours_.pc->add_transceiver(wrapped, init);
    ASSERT_TRUE(transceiver);
    auto raw = (*transceiver)->rtc_object();
    std::vector<webrtc::RtpCodecCapability> codecs;
    for (const auto& c : ours_.factory->rtc_factory()->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs)
      if (c.mime_type() == "video/H264") codecs.push_back(c);
    ASSERT_FALSE(codecs.empty());
    ASSERT_TRUE(raw->SetCodecPreferences(codecs).ok());
    raw->sender()->SetEncoderSelector(std::make_unique<livekit_ffi::FixedVideoEncoderSelector>(6));
    auto offer = create_offer(*ours_.pc);
    ASSERT_TRUE(offer);
    auto sdp = (*offer)->stringify();
    ASSERT_TRUE(set_local(*ours_.pc, std::move(*offer)).ok());
    auto answer = chrome_->call("answer", {{"sdp", sdp}});
    auto desc = livekit_ffi::create_session_description(livekit_ffi::SdpType::Answer, answer["sdp"]);
    ASSERT_TRUE(desc) << desc.error();
    ASSERT_TRUE(set_remote(*ours_.pc, std::move(*desc)).ok());
    ASSERT_TRUE(ours_.events->wait_state(livekit_ffi::PeerConnectionState::Connected));
  }

  json video_stats() {
    std::lock_guard lock(chrome_mutex_);
    auto stats = chrome_->call("inboundVideoStats");
    return stats.empty() ? json::object() : stats[0];
  }
  json analyse(const json& points) {
    std::lock_guard lock(chrome_mutex_);
    return chrome_->call("analyseVideo", {{"points", points}});
  }

  Peer ours_;
  std::mutex chrome_mutex_;
  std::unique_ptr<ChromiumPeer> chrome_;
  zorv_call::video::Flag stop_;
};

TEST_F(ShareToChromium, APreEncodedH264ShareIsDecodedByTheBrowser) {
  setenv("ZORV_SHARE", "test", 1);
  setenv("ZORV_ENCODER", "software", 1);
  zorv_call::video::ShareRequest request;
  request.bitrate = 2'000'000;
  request.frame_rate = 30;
  request.max_height = 540;
  request.card = true;
  auto started = zorv_call::video::start_share_capture(std::move(request));
  ASSERT_TRUE(started) << started.error();
  stop_ = started->stop;
  ASSERT_TRUE(started->pre_encoded);
  publish(started->source);

  json stats;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    stats = video_stats();
    if (stats.value("framesDecoded", 0) >= 30) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GE(stats.value("framesDecoded", 0), 30) << stats.dump();
  EXPECT_EQ(stats.value("frameWidth", 0), 960);
  EXPECT_EQ(stats.value("frameHeight", 0), 540);
  EXPECT_EQ(stats.value("mimeType", ""), "video/H264");
  EXPECT_GE(stats.value("keyFramesDecoded", 0), 1);
  // The pictures are ours, not the library's black stand-in for a buffer it cannot read: the
  // test picture's bands (blue, green, red) at two places.
  const json expected = {{40, 16, 32}, {61, 26, 53}};
  json seen;
  for (int i = 0; i < 20; ++i) {
    seen = analyse({{0.05, 0.9}, {0.9, 0.1}});
    if (seen["pixels"].size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(seen["pixels"].size(), 2u) << seen.dump();
  for (size_t p = 0; p < 2; ++p) {
    const auto& rgb = seen["pixels"][p];
    EXPECT_NEAR(rgb[0].get<int>(), expected[p][2].get<int>(), 16) << seen.dump();
    EXPECT_NEAR(rgb[1].get<int>(), expected[p][1].get<int>(), 16) << seen.dump();
    EXPECT_NEAR(rgb[2].get<int>(), expected[p][0].get<int>(), 16) << seen.dump();
  }
}

}  // namespace
