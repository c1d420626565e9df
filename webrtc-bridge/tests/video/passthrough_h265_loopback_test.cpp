// The pass-through encoder sends H.265 access units made by libx265 to our own receiving peer
// connection (Chromium here has no H.265 decoder, and this build's decoder factory has none
// without an NVIDIA card): the receiver gets a test decoder factory whose H.265 decoder is
// libavcodec's. Pictures arrive decoded at their size, and the receiver's key-frame requests reach
// the capture side.
#include <gtest/gtest.h>

#include <api/video/i420_buffer.h>

#include "bridge_peer.h"
#include "encoded_test_source.h"
#include "h265_reading_decoders.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtc_runtime.h"
#include "video_coding/fixed_video_encoder_selector.h"

namespace {

using namespace bridge_test;

class Pictures : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    width = frame.width();
    height = frame.height();
    ++count;
  }
  std::atomic<int> count{0}, width{0}, height{0};
};

TEST(PassthroughH265, AccessUnitsReachOurReceiverAndDecode) {
  auto units = video_test::make_h26x_stream(video_test::H26x::kH265, 320, 240, 60, 30);
  ASSERT_EQ(units.size(), 60u);
  auto source = rtc::make_ref_counted<video_test::EncodedTestSource>(units, 1, 320, 240, 1);  // starts on a delta

  // The library takes codec preferences only for codecs it could also receive, so the sender
  // gets the H.265 decoder too; its encoders are the program's own.
  livekit_ffi::PeerConnectionFactoryOptions options;
  options.loopback_only = true;
  options.video_decoder_factory = [] { return std::make_unique<H265ReadingDecoderFactory>(); };
  Peer a(livekit_ffi::create_peer_connection_factory(options));
  Peer b(livekit_ffi::create_peer_connection_factory(options));

  auto track = a.factory->rtc_factory()->CreateVideoTrack("screen", source.get());
  auto wrapped = a.factory->runtime()->get_or_create_media_stream_track(track);
  livekit_ffi::RtpTransceiverInit init;
  init.direction = 1;
  auto transceiver = a.pc->add_transceiver(wrapped, init);
  ASSERT_TRUE(transceiver);
  auto raw = (*transceiver)->rtc_object();
  std::vector<webrtc::RtpCodecCapability> codecs;
  for (const auto& c : a.factory->rtc_factory()->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs)
    if (c.mime_type() == "video/H265") codecs.push_back(c);
  ASSERT_FALSE(codecs.empty()) << "our sender offers no H.265";
  const auto preferred = raw->SetCodecPreferences(codecs);
  ASSERT_TRUE(preferred.ok()) << preferred.message();
  raw->sender()->SetEncoderSelector(std::make_unique<livekit_ffi::FixedVideoEncoderSelector>(6));

  link_candidates(a, b);
  ASSERT_TRUE(negotiate(a, b));
  ASSERT_TRUE(b.events->rec.wait([&] { return !b.events->tracks.empty(); }));
  // receiver() is a blocking call into the signaling thread, which records its events under the
  // recorder's lock: take the transceiver under the lock, ask it outside.
  auto remote_transceiver = b.events->rec.read([&] { return b.events->tracks.front(); });
  auto receiver = remote_transceiver->receiver();
  Pictures pictures;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> remote(
      static_cast<webrtc::VideoTrackInterface*>(receiver->rtc_object()->track().get()));
  remote->AddOrUpdateSink(&pictures, rtc::VideoSinkWants());
  ASSERT_TRUE(a.events->wait_state(livekit_ffi::PeerConnectionState::Connected));
  source->start();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pictures.count < 30 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  remote->RemoveSink(&pictures);
  source->stop();
  EXPECT_GE(pictures.count, 30) << "sent " << source->frames_sent();
  EXPECT_EQ(pictures.width, 320);
  EXPECT_EQ(pictures.height, 240);
  EXPECT_GE(source->key_frame_requests(), 1);
  a.pc->close();
  b.pc->close();
}

}  // namespace
