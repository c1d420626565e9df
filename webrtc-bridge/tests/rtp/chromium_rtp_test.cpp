// RTP senders and receivers against headless Chromium over loopback: our test pattern goes to
// Chromium and Chromium's canvas comes back on the same video line; both ends' statistics, our
// parameters and streams, and a pinned encoder backend on a live stream.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge_with_chromium.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtc_runtime.h"
#include "rtp_stats.h"
#include "test_pattern_source.h"

namespace {

using namespace bridge_test;
using livekit_ffi::MediaType;
using livekit_ffi::PeerConnectionState;
using nlohmann::json;
using zorv_test::eventually;

constexpr uint32_t kSendRecv = 0;

// Each test starts with a connected pair and one video line carrying pictures both ways.
class VideoWithChromium : public zorv_test::BridgeWithChromium {
 protected:
  void SetUp() override {
    BridgeWithChromium::SetUp();

    // The track is added before the offer, so that the offer already has the line on which the
    // canvas comes back.
    auto track = ours_.factory->runtime()->get_or_create_media_stream_track(
        ours_.factory->rtc_factory()->CreateVideoTrack("pattern", source_.get()));
    transceiver_ = ours_.pc->add_transceiver(track, {.direction = kSendRecv, .stream_ids = {"zorv"}}).value();

    we_offer({}, {{"canvas", {{"width", 240}, {"height", 180}}}});
    // A fatal assertion inside a helper returns only from that helper, so SetUp has to stop here
    // itself.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ours_.events->wait_state(PeerConnectionState::Connected));
  }

  void TearDown() override {
    // The pattern stops while the connection it feeds is still up.
    source_->stop();
    BridgeWithChromium::TearDown();
  }

  json chromium_video() { return call_locked("videoStats"); }
  double chromium_decoded() {
    auto s = chromium_video();
    // Chromium's report may have no inbound entry yet; counting that as 0 lets tests poll from the
    // start.
    return s.contains("inbound") ? s["inbound"]["framesDecoded"].get<double>() : 0;
  }

  // Started when the fixture is constructed, before SetUp makes a track from it. Its size differs
  // from the canvas's 240x180, so a side that reported its own picture would fail the size checks.
  rtc::scoped_refptr<TestPatternSource> source_ = TestPatternSource::start(320, 240);
  std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver_;
};

TEST_F(VideoWithChromium, EachSideDecodesTheOthersPictureAtItsSize) {
  // The size is read only after more than ten frames are decoded, when the report has an inbound
  // entry.
  ASSERT_TRUE(eventually([&] { return chromium_decoded() > 10; }, bridge_test::kWait, zorv_test::kBrowserPeriod));
  auto theirs = chromium_video()["inbound"];
  EXPECT_EQ(theirs["frameWidth"], 320);
  EXPECT_EQ(theirs["frameHeight"], 240);

  auto receiver = transceiver_->receiver();
  ASSERT_TRUE(eventually([&] { return first_value(stats_of(*receiver).json, "inbound-rtp", "framesDecoded") > 10; }));
  auto report = stats_of(*receiver).json;
  EXPECT_EQ(first_value(report, "inbound-rtp", "frameWidth"), 240);
  EXPECT_EQ(first_value(report, "inbound-rtp", "frameHeight"), 180);

  // Needs no wait of its own: Chromium has already decoded more than ten of these frames, so at
  // least that many were encoded.
  auto sent = stats_of(*transceiver_->sender()).json;
  EXPECT_GT(first_value(sent, "outbound-rtp", "framesEncoded"), 10);
  EXPECT_EQ(first_value(sent, "outbound-rtp", "frameWidth"), 320);
}

TEST_F(VideoWithChromium, ParametersAndStreamsOfTheNegotiatedLine) {
  EXPECT_FALSE(transceiver_->mid().empty());
  EXPECT_EQ(transceiver_->direction(), kSendRecv);
  // The current direction is what negotiation settled on, while the one above is what we asked
  // for; they agree because Chromium sends as well.
  EXPECT_EQ(transceiver_->current_direction(), kSendRecv);

  auto sent = transceiver_->sender()->get_parameters();
  ASSERT_FALSE(sent.codecs.empty());
  auto vp8 = std::find_if(sent.codecs.begin(), sent.codecs.end(), [](auto& c) { return c.name == "VP8"; });
  // Checked fatally, because the iterator is dereferenced next.
  ASSERT_NE(vp8, sent.codecs.end());
  EXPECT_EQ(vp8->clock_rate, 90000);
  EXPECT_EQ(transceiver_->sender()->stream_ids(), std::vector<std::string>{"zorv"});

  auto receiver = transceiver_->receiver();
  auto received = receiver->get_parameters();
  ASSERT_FALSE(received.codecs.empty());
  EXPECT_TRUE(std::any_of(received.codecs.begin(), received.codecs.end(), [](auto& c) { return c.name == "VP8"; }));

  auto streams = receiver->streams();
  ASSERT_EQ(streams.size(), 1u);
  // The id is compared with the one Chromium reports for its own stream, so it must have come
  // across in the negotiation.
  EXPECT_EQ(streams[0]->id(), chromium_video()["streamId"].get<std::string>());
  // The receiver's track and the stream's track are one wrapper (the runtime's cache).
  ASSERT_EQ(streams[0]->video_tracks().size(), 1u);
  EXPECT_EQ(streams[0]->video_tracks()[0], receiver->track());
}

TEST_F(VideoWithChromium, APinnedBackendKeepsTheStreamGoing) {
  ASSERT_TRUE(eventually([&] { return chromium_decoded() > 10; }, bridge_test::kWait, zorv_test::kBrowserPeriod));
  // The order matters: 1 pins a backend, then 0 takes the pin away again, so the second turn
  // covers going back on the same live stream.
  for (uint32_t backend : {1u, 0u}) {
    transceiver_->sender()->set_video_encoder_backend(backend);
    // The decoded count keeps growing over the stream, so progress is measured from here: with 12
    // before, at least 43 are needed. Asking for more than 30 new frames leaves room for some that
    // were on their way before the switch.
    double before = chromium_decoded();
    EXPECT_TRUE(eventually([&] { return chromium_decoded() > before + 30; }, bridge_test::kWait, zorv_test::kBrowserPeriod)) << backend;
  }
}

}  // namespace
