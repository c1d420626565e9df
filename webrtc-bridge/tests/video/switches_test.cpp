// The process-wide switches, set for this whole program before anything reads them:
// ZORV_ENCODED_GAPS=off, ZORV_PLAYOUT=smooth, ZORV_H26X_BEGIN=any.
#include <gtest/gtest.h>

#include <cstdlib>

#include <api/make_ref_counted.h>
#include <api/video/video_frame.h>
#include <modules/video_coding/include/video_codec_interface.h>

#include "rtp_packetizing.h"
#include "video_coding/encoded_video_frame_buffer.h"
#include "video_coding/h26x_packet_buffer.h"
#include "video_coding/passthrough_video_encoder.h"

namespace {

using namespace video_test;

// Initialised during static initialisation, before main runs the tests, so the environment is in
// place before the encoder or packet buffer is first used. The last argument, 1, overrides values
// inherited from the shell.
const bool kSwitchesSet = [] {
  ::setenv("ZORV_ENCODED_GAPS", "off", 1);
  ::setenv("ZORV_PLAYOUT", "smooth", 1);
  ::setenv("ZORV_H26X_BEGIN", "any", 1);
  return true;
}();

// Counts the images the encoder hands on and answers OK, so the encoder sees no send failure.
class Count : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage&, const webrtc::CodecSpecificInfo*) override {
    ++sent;
    return Result(Result::OK);
  }
  int sent = 0;
};

TEST(Switches, GapsOffLetsPicturesAfterAGapThrough) {
  ASSERT_TRUE(kSwitchesSet);
  EXPECT_FALSE(livekit_ffi::passthrough_gaps_enabled());
  livekit_ffi::PassthroughVideoEncoder encoder{webrtc::SdpVideoFormat("H264")};
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  ASSERT_EQ(encoder.InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200)), 0);
  Count out;
  encoder.RegisterEncodeCompleteCallback(&out);
  auto delivery = std::make_shared<livekit::EncodedDelivery>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // A start code and the first bytes of a slice: 0x41 & 0x1f = 1, a non-IDR type. Key and delta
  // frames share these bytes and differ in the argument passed below.
  const uint8_t bytes[] = {0, 0, 0, 1, 0x41, 0x9a};
  auto frame = [&](bool key) {
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(rtc::make_ref_counted<livekit::EncodedVideoFrameBuffer>(
            64, 48, 0, key ? 0 : 1, webrtc::EncodedImageBuffer::Create(bytes, sizeof bytes), flag, nullptr, delivery))
        .build();
  };
  encoder.Encode(frame(true), nullptr);   // 1
  encoder.Encode(frame(false), nullptr);  // 2
  // Two numbers are drawn without a frame to carry them. With 1 and 2 used above, 3 and 4 go
  // missing and the next frame gets 5.
  delivery->next_sequence();
  delivery->next_sequence();
  encoder.Encode(frame(false), nullptr);  // 5: sent
  // Both frames before the gap plus the delta after it; the flag shared by the frames must also
  // stay unset.
  EXPECT_EQ(out.sent, 3);
  EXPECT_FALSE(flag->load());
}

TEST(Switches, SmoothPlayoutAndPacketModeStart) {
  const auto units = make_h26x_stream(H26x::kH264, 160, 96, 10, 5);
  ASSERT_EQ(units.size(), 10u);
  // A 200-byte limit splits larger NAL units over several packets, so the buffer has to reassemble
  // them.
  auto packets = packetize(H26x::kH264, units, 7, 200);
  webrtc::H26xPacketBuffer buffer(true);
  size_t pictures = 0;
  for (auto& picture : packets.pictures) {
    for (auto& packet : picture) {
      // The buffer takes the packet over, leaving a null pointer in the source vector.
      auto result = buffer.insert_packet(std::move(packet));
      for (const auto& out : result.packets) {
        EXPECT_EQ(out->video_header.playout_delay.min_ms, -1);  // "smooth": no forced playout
        // Adds one per packet marked first in its frame, so the sum counts pictures, not packets.
        pictures += out->video_header.is_first_packet_in_frame;
      }
    }
  }
  // Packet mode: the stream starts at a packet that carries the SPS itself; the packetizer puts
  // delimiter, SPS and PPS of each key frame into one aggregate, so every picture is rebuilt.
  EXPECT_EQ(pictures, 10u);
}

}  // namespace
