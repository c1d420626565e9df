// RTP senders, receivers and transceivers between two of our peer connections on loopback: one
// side sends a test-pattern video track and an audio track, the other receives them.
#include <gtest/gtest.h>
#include <zorv_rt/log.h>

#include <algorithm>
#include <optional>

#include "bridge_peer.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtc_error.h"
#include "livekit_ffi/rtc_runtime.h"
#include "rtp_stats.h"
#include "test_pattern_source.h"
#include "video_coding/fixed_video_encoder_selector.h"
#include "webrtc_bridge/webrtc.h"
#include "zorv_test/eventually.h"
#include "zorv_test/log_lines.h"

namespace {

using namespace bridge_test;
using livekit_ffi::MediaType;
using livekit_ffi::PeerConnectionState;
using livekit_ffi::RtcError;

constexpr uint32_t kSendOnly = 1;

// The library's own factory makes the raw track, and the runtime then supplies the bridge's
// wrapper for it, which is the type add_transceiver takes.
std::shared_ptr<livekit_ffi::MediaStreamTrack> video_track(const Peer& peer,
                                                           const rtc::scoped_refptr<TestPatternSource>& source) {
  auto track = peer.factory->rtc_factory()->CreateVideoTrack("pattern", source.get());
  return peer.factory->runtime()->get_or_create_media_stream_track(track);
}

using zorv_test::eventually;

// A connected call from a to b, set up anew for each test. Candidates are linked before
// negotiating, because a candidate gathered while no forwarder is set is only recorded and never
// reaches the other peer. Both tracks share the stream id "s".
struct Call : ::testing::Test {
  Peer a, b;
  rtc::scoped_refptr<TestPatternSource> source = TestPatternSource::start(320, 240);
  std::shared_ptr<livekit_ffi::RtpTransceiver> video, audio;
  std::shared_ptr<livekit_ffi::RtpReceiver> video_in, audio_in;

  void SetUp() override {
    link_candidates(a, b);
    video = a.pc->add_transceiver(video_track(a, source), {.direction = kSendOnly, .stream_ids = {"s"}}).value();
    audio = a.pc->add_transceiver(a.factory->create_device_audio_track("mic"), {.direction = kSendOnly,
                                                                               .stream_ids = {"s"}})
                .value();
    ASSERT_TRUE(negotiate(a, b));
    ASSERT_TRUE(a.events->wait_state(PeerConnectionState::Connected));
    // A finished negotiation does not mean that b's observer has been told of its tracks, so this
    // waits for both on_track events, one for video and one for audio.
    ASSERT_TRUE(b.events->rec.wait([&] { return b.events->tracks.size() == 2; }));
    // Receivers are sorted by media type, so the tests do not depend on the order of the
    // transceivers.
    for (auto& t : b.pc->get_transceivers())
      (t->media_type() == MediaType::Video ? video_in : audio_in) = t->receiver();
    ASSERT_TRUE(video_in && audio_in);
  }
  // TearDown runs before the fixture's members are destroyed, so the source stops producing frames
  // while both peers still exist.
  void TearDown() override { source->stop(); }

  // Gives -1 while the report has no such entry or member, so a poll such as `decoded() > 5` just
  // goes on until frames arrive.
  double decoded() { return first_value(stats_of(*video_in).json, "inbound-rtp", "framesDecoded"); }
  double encoded() { return first_value(stats_of(*video->sender()).json, "outbound-rtp", "framesEncoded"); }
};

TEST_F(Call, SenderStatisticsCoverThatSenderOnly) {
  ASSERT_TRUE(eventually([&] { return encoded() > 5; }));
  auto reply = stats_of(*video->sender());
  // The kernel keeps 15 characters of a thread name, so the 16 of "signaling_thread" lose their
  // last one.
  EXPECT_EQ(reply.thread, "signaling_threa");
  auto outbound = entries(reply.json, "outbound-rtp");
  // The connection sends audio as well, so a single outbound entry shows that the report was
  // narrowed to this sender.
  ASSERT_EQ(outbound.size(), 1u);
  EXPECT_EQ(outbound[0].value("kind", ""), "video");
  EXPECT_GT(outbound[0].value("packetsSent", 0), 0);
  EXPECT_TRUE(entries(reply.json, "inbound-rtp").empty());
  EXPECT_FALSE(entries(reply.json, "codec").empty());

  auto audio_reply = stats_of(*audio->sender());
  auto audio_out = entries(audio_reply.json, "outbound-rtp");
  ASSERT_EQ(audio_out.size(), 1u);
  EXPECT_EQ(audio_out[0].value("kind", ""), "audio");
}

TEST_F(Call, ReceiverStatisticsShowDecodedFrames) {
  ASSERT_TRUE(eventually([&] { return decoded() > 5; }));
  auto reply = stats_of(*video_in);
  EXPECT_EQ(reply.thread, "signaling_threa");
  auto inbound = entries(reply.json, "inbound-rtp");
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0].value("kind", ""), "video");
  // The size is that of the source started by the fixture, 320 by 240, so no scaling took place on
  // the way.
  EXPECT_EQ(inbound[0].value("frameWidth", 0), 320);
  EXPECT_EQ(inbound[0].value("frameHeight", 0), 240);
  EXPECT_TRUE(entries(reply.json, "outbound-rtp").empty());
  EXPECT_EQ(entries(stats_of(*audio_in).json, "inbound-rtp").at(0).value("kind", ""), "audio");
}

TEST_F(Call, AContextThatNeverComesBackIsDroppedOnce) {
  // The box holds a shared value: after the reply, only our reference is left.
  auto held = std::make_shared<int>(7);
  // The callback reports through this promise by pointer, which leaves the shared value as the
  // only thing in the context whose lifetime is counted.
  std::promise<void> done;
  auto future = done.get_future();
  struct Ctx {
    std::shared_ptr<int> value;
    std::promise<void>* done;
  };
  video->sender()->get_stats(webrtc_bridge::rtp_sender::ffi::SenderContext::make(Ctx{held, &done}),
                             [](webrtc_bridge::rtp_sender::ffi::SenderContextBox ctx, std::string) {
                               // take moves the Ctx out of the box, so its share of `held` ends
                               // with `c` when the callback returns.
                               auto c = ctx->take<Ctx>();
                               EXPECT_EQ(*c.value, 7);
                               c.done->set_value();
                             });
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  // The count is polled because set_value wakes this thread while the callback's `c` may still be
  // alive; it then drops from 2 to 1.
  EXPECT_TRUE(eventually([&] { return held.use_count() == 1; }, std::chrono::seconds(2)));
}

TEST_F(Call, ParametersReadChangedAndRefused) {
  auto sender = video->sender();
  // The parameters carry a transaction id that set_parameters checks, so a change is made by
  // reading, editing that same copy and passing it back.
  auto params = sender->get_parameters();
  EXPECT_FALSE(params.transaction_id.empty());
  ASSERT_FALSE(params.codecs.empty());
  EXPECT_TRUE(std::any_of(params.codecs.begin(), params.codecs.end(), [](auto& c) { return c.name == "VP8"; }));
  ASSERT_EQ(params.encodings.size(), 1u);
  EXPECT_TRUE(params.encodings[0].has_ssrc);
  EXPECT_FALSE(params.rtcp.cname.empty());
  EXPECT_FALSE(params.header_extensions.empty());

  auto received = video_in->get_parameters();
  EXPECT_FALSE(received.codecs.empty());

  // Halving the resolution reaches the far side's decoder.
  ASSERT_TRUE(eventually([&] { return decoded() > 5; }));
  // Optional fields come as a flag and a value, and both are set together. A factor of 2.0 turns
  // the source's 320 columns into 160.
  params.encodings[0].has_scale_resolution_down_by = true;
  params.encodings[0].scale_resolution_down_by = 2.0;
  ASSERT_TRUE(sender->set_parameters(params));
  EXPECT_EQ(sender->get_parameters().encodings[0].scale_resolution_down_by, 2.0);
  EXPECT_TRUE(eventually([&] {
    return first_value(stats_of(*video_in).json, "inbound-rtp", "frameWidth") == 160;
  }));

  // A transaction id other than the last one read is refused, and nothing changes.
  auto current = sender->get_parameters();
  // The copy is valid but for its id. The bitrate of 100'000 is there as a marker: if it shows up
  // in a later read, the refused call had an effect.
  auto stale = current;
  stale.transaction_id = "stale";
  stale.encodings[0].has_max_bitrate_bps = true;
  stale.encodings[0].max_bitrate_bps = 100'000;
  auto refused = sender->set_parameters(stale);
  ASSERT_FALSE(refused);
  // The error arrives as a string that packs a whole RtcError, and parse takes it apart again to
  // reach the type.
  auto error = RtcError::parse(refused.error());
  EXPECT_EQ(error.error_type, static_cast<uint32_t>(webrtc::RTCErrorType::INVALID_MODIFICATION));
  EXPECT_FALSE(sender->get_parameters().encodings[0].has_max_bitrate_bps);
}

// The library's lines at debug level while one lives; its forwarding of lines follows the
// level both ways.
class CapturedBridgeLog {
 public:
  // lines_ is a member with an initializer, so capturing has already begun when this body runs and
  // the refresh picks up the new level.
  CapturedBridgeLog() { webrtc_bridge::webrtc::ffi::refresh_log_forwarding(); }
  ~CapturedBridgeLog() {
    // Capturing has to end before the refresh, or the refresh would still see the raised level.
    // Members are otherwise destroyed only after this body, which is why lines_ is an optional
    // that can be reset early.
    lines_.reset();
    webrtc_bridge::webrtc::ffi::refresh_log_forwarding();
  }
  bool saw(std::string_view text) { return lines_->has(text); }

 private:
  std::optional<zorv_test::LogLines> lines_{std::in_place, std::initializer_list<std::string_view>{"libwebrtc"}};
};

TEST_F(Call, EncoderBackendPreference) {
  {
    CapturedBridgeLog log;
    // Backend 1 is "software". On an audio sender the call only logs, and the count of live
    // selectors further down confirms that it left none behind.
    audio->sender()->set_video_encoder_backend(1);
    EXPECT_TRUE(log.saw("Ignoring video encoder backend preference on non-video sender."));
  }
  ASSERT_TRUE(eventually([&] { return decoded() > 5; }));
  {
    // The selector reaches the library's send stream (which asks for a switch only when the
    // current encoder is not already on the pinned backend); the stream keeps flowing.
    CapturedBridgeLog log;
    video->sender()->set_video_encoder_backend(1);
    EXPECT_TRUE(eventually([&] { return log.saw("because of SetEncoderSelector"); }));
  }
  EXPECT_EQ(livekit_ffi::FixedVideoEncoderSelector::live(), 1);
  // Progress is measured from the count at this moment: with 100 frames decoded so far, the stream
  // has to reach more than 120, so earlier frames cannot satisfy the check.
  double before = decoded();
  EXPECT_TRUE(eventually([&] { return decoded() > before + 20; }));
  {
    // The library deletes the replaced selector inside the call, while the old send stream's
    // encoder may still call it: it is kept until the call has returned, and destroyed then.
    CapturedBridgeLog log;
    // Backend 0 is "auto", which removes the pinned selector. The live count is checked without
    // polling, because the selector must be gone by the time the call returns.
    video->sender()->set_video_encoder_backend(0);
    EXPECT_EQ(livekit_ffi::FixedVideoEncoderSelector::live(), 0);
    EXPECT_TRUE(eventually([&] { return log.saw("Keeping the replaced encoder selector"); }));
  }
  before = decoded();
  EXPECT_TRUE(eventually([&] { return decoded() > before + 20; }));
}

TEST(Transceiver, MidIsEmptyBeforeNegotiationAndDirectionIsTheOneSet) {
  // One unconnected peer is enough, as the test looks only at the state before any offer is made.
  Peer a;
  auto t = a.pc->add_transceiver_for_media(MediaType::Video, {.direction = kSendOnly}).value();
  EXPECT_EQ(t->mid(), "");
  EXPECT_EQ(t->direction(), kSendOnly);
  EXPECT_FALSE(t->current_direction().has_value());
  // Two wrappers around the one library sender.
  auto s1 = t->sender(), s2 = t->sender();
  // Each sender() call gives a new wrapper, so identity has to be compared through rtc_object()
  // and not through the wrapper pointers.
  EXPECT_NE(s1, s2);
  EXPECT_EQ(s1->rtc_object(), s2->rtc_object());
}

TEST(Transceiver, CodecPreferencesShapeTheOffer) {
  Peer a;
  auto t = a.pc->add_transceiver_for_media(MediaType::Video, {.direction = kSendOnly}).value();
  auto caps = a.factory->rtp_sender_capabilities(MediaType::Video);
  std::vector<livekit_ffi::RtpCodecCapability> vp8;
  // Every VP8 entry is kept, as a codec may be listed more than once with different parameters.
  for (auto& c : caps.codecs)
    if (c.name == "VP8") vp8.push_back(c);
  ASSERT_FALSE(vp8.empty());
  ASSERT_TRUE(t->set_codec_preferences(vp8));
  auto offer = create_offer(*a.pc).value()->stringify();
  // The offer's rtpmap lines name a codec with its clock rate, 90000 for video. VP9 missing from
  // the text shows that the preferences left out the other codecs.
  EXPECT_NE(offer.find("VP8/90000"), std::string::npos);
  EXPECT_EQ(offer.find("VP9/90000"), std::string::npos);

  // Starting from a real capability and changing only its names makes the unknown codec the sole
  // ground for the refusal.
  livekit_ffi::RtpCodecCapability bogus = vp8[0];
  bogus.name = "NOPE";
  bogus.mime_type = "video/NOPE";
  auto refused = t->set_codec_preferences({bogus});
  ASSERT_FALSE(refused);
  EXPECT_EQ(RtcError::parse(refused.error()).error_type, static_cast<uint32_t>(webrtc::RTCErrorType::INVALID_MODIFICATION));
}

}  // namespace
