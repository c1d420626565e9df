// The pass-through encoder end to end: H.264 access units made by libx264 go from our peer
// connection, unchanged, to headless Chromium, which decodes them; Chromium's key-frame requests
// reach the capture side. (Chromium here offers no H.265 decoder: H.265 is tested against our own
// receiver elsewhere.)
#include <gtest/gtest.h>

#include <api/rtp_transceiver_interface.h>

#include "bridge_peer.h"
#include "chromium_peer.h"
#include "encoded_test_source.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtc_runtime.h"
#include "video_coding/fixed_video_encoder_selector.h"

namespace {

using namespace bridge_test;
using nlohmann::json;
using zorv_test::ChromiumPeer;

class PassthroughToChromium : public ::testing::Test {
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
    ours_.events->rec.update([&] { ours_.events->forward_candidate = nullptr; });
    ours_.pc->close();
    std::lock_guard lock(chrome_mutex_);
    chrome_.reset();
  }

  // Sends `source` on a send-only video line limited to `mime`, pinned to the pass-through backend.
  void publish(rtc::scoped_refptr<video_test::EncodedTestSource> source, const std::string& mime) {
    auto track = ours_.factory->rtc_factory()->CreateVideoTrack("screen", source.get());
    auto wrapped = ours_.factory->runtime()->get_or_create_media_stream_track(track);
    livekit_ffi::RtpTransceiverInit init;
    init.direction = 1;  // send only
    auto transceiver = ours_.pc->add_transceiver(wrapped, init);
    ASSERT_TRUE(transceiver);
    auto raw = (*transceiver)->rtc_object();
    std::vector<webrtc::RtpCodecCapability> codecs;
    for (const auto& c : ours_.factory->rtc_factory()->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs)
      if (c.mime_type() == mime) codecs.push_back(c);
    ASSERT_FALSE(codecs.empty());
    ASSERT_TRUE(raw->SetCodecPreferences(codecs).ok());
    raw->sender()->SetEncoderSelector(std::make_unique<livekit_ffi::FixedVideoEncoderSelector>(6));

    auto offer = create_offer(*ours_.pc);
    ASSERT_TRUE(offer);
    auto sdp = (*offer)->stringify();
    const auto local = set_local(*ours_.pc, std::move(*offer));
    ASSERT_TRUE(local.ok()) << local.message << "\n" << sdp;
    auto answer = chrome_->call("answer", {{"sdp", sdp}});
    auto desc = livekit_ffi::create_session_description(livekit_ffi::SdpType::Answer, answer["sdp"]);
    ASSERT_TRUE(desc) << desc.error();
    ASSERT_TRUE(set_remote(*ours_.pc, std::move(*desc)).ok());
    ASSERT_TRUE(ours_.events->wait_state(livekit_ffi::PeerConnectionState::Connected));
    source->start();
  }

  json video_stats() {
    std::lock_guard lock(chrome_mutex_);
    auto stats = chrome_->call("inboundVideoStats");
    return stats.empty() ? json::object() : stats[0];
  }

  Peer ours_;
  std::mutex chrome_mutex_;
  std::unique_ptr<ChromiumPeer> chrome_;
};

TEST_F(PassthroughToChromium, H264AccessUnitsAreDecodedAndKeyFrameRequestsComeBack) {
  auto units = video_test::make_h26x_stream(video_test::H26x::kH264, 320, 240, 60, 30);
  ASSERT_EQ(units.size(), 60u);
  // The first access unit handed on is a delta frame: Chromium must ask for a key frame.
  auto source = rtc::make_ref_counted<video_test::EncodedTestSource>(units, 0, 320, 240, 1);
  publish(source, "video/H264");

  json stats;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    stats = video_stats();
    if (stats.value("framesDecoded", 0) >= 30) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  source->stop();
  EXPECT_GE(stats.value("framesDecoded", 0), 30) << stats.dump();
  EXPECT_EQ(stats.value("frameWidth", 0), 320);
  EXPECT_EQ(stats.value("frameHeight", 0), 240);
  EXPECT_EQ(stats.value("mimeType", ""), "video/H264");
  EXPECT_GE(stats.value("keyFramesDecoded", 0), 1);
  EXPECT_GE(stats.value("pliCount", 0) + stats.value("firCount", 0), 1) << stats.dump();
  EXPECT_GE(source->key_frame_requests(), 1);
  EXPECT_TRUE(source->last_rate().pending) << "no rate-control target reached the source";
}

}  // namespace
