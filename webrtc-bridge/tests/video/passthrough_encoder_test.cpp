// The pass-through encoder: what reaches the packetizer, hold-back after a gap, key-frame
// requests and rate targets back to the capture side, rejections, and the factory's table.
#include <gtest/gtest.h>

#include <api/make_ref_counted.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>

#include "video_coding/encoded_video_frame_buffer.h"
#include "video_coding/passthrough_video_encoder.h"
#include "video_test_support.h"

namespace {

using livekit_ffi::PassthroughVideoEncoder;
using livekit_ffi::PassthroughVideoEncoderFactory;

// Puts frames that are already encoded through PassthroughVideoEncoder and checks both what it
// emits and what it reports back to the capture side. Capture builds the frames, whose buffers
// share a key-frame flag, a rate state and a delivery counter with the test; Collector copies what
// the encoder hands to its callback. InitEncode and then a registered callback must come before
// Encode, which Fixture does for H.264. Gaps in the sequence numbers drawn from the delivery
// counter are what makes the encoder hold pictures back. The factory's formats are checked at the
// end.
struct Sent {
  std::vector<uint8_t> bytes;
  webrtc::VideoFrameType type;
  webrtc::CodecSpecificInfo info;
  uint32_t rtp_timestamp;
  uint32_t width, height;
};

class Collector : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    // The bytes are copied, since the image is only lent for the call. The codec information is
    // read without a null check, so the encoder has to pass it each time.
    sent.push_back({std::vector<uint8_t>(image.data(), image.data() + image.size()), image._frameType, *info,
                    image.Timestamp(), image._encodedWidth, image._encodedHeight});
    // The image is recorded even when the callback is set to fail.
    return Result(fail ? Result::ERROR_SEND_FAILED : Result::OK);
  }
  std::vector<Sent> sent;
  bool fail = false;
};

webrtc::VideoCodec settings_for(webrtc::VideoCodecType type) {
  webrtc::VideoCodec codec;
  codec.codecType = type;
  codec.width = 320;
  codec.height = 240;
  return codec;
}

// Plays the capture side. The buffers get the same shared objects that the test holds, so whatever
// the encoder writes through a frame can be read here.
struct Capture {
  std::shared_ptr<std::atomic<bool>> key_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<livekit::EncodedRateControlState> rate = std::make_shared<livekit::EncodedRateControlState>();
  std::shared_ptr<livekit::EncodedDelivery> delivery = std::make_shared<livekit::EncodedDelivery>();

  // A frame whose buffer draws the next sequence number (or none, with `paced` false).
  webrtc::VideoFrame frame(int32_t codec, bool key, std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x41, 0x9a},
                           bool paced = true) {
    // Key or delta is set by the argument and not by the bytes: the default payload is the same
    // for both. The codec numbers used in these tests are 0 for H.264, 2 for VP8, 3 for VP9 and 4
    // for AV1.
    auto buffer = rtc::make_ref_counted<livekit::EncodedVideoFrameBuffer>(
        320, 240, codec, key ? livekit::kEncodedKeyFrame : livekit::kEncodedDeltaFrame,
        webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()), key_flag, rate,
        paced ? delivery : nullptr);
    // Counted up first, so the first frame has RTP timestamp 9000 and time 1,033,000 microseconds.
    ++frames;
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(buffer)
        .set_timestamp_rtp(9000 * frames)
        .set_timestamp_us(1'000'000 + frames * 33'000)
        .build();
  }
  // Skips `n` sequence numbers, as access units lost before the encoder would.
  void lose(int n) {
    // The numbers are drawn and thrown away, so the encoder sees a jump at the next paced frame.
    for (int i = 0; i < n; ++i) delivery->next_sequence();
  }
  // Counts the frames built, not the sequence numbers: after one frame, lose(2) and another frame
  // it is 2, while the last number drawn is 4.
  int frames = 0;
};

struct Fixture {
  Fixture() : encoder(webrtc::SdpVideoFormat("H264")) {
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_EQ(encoder.InitEncode(&settings, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200)), 0);
    encoder.RegisterEncodeCompleteCallback(&out);
  }
  webrtc::VideoCodec settings = settings_for(webrtc::kVideoCodecH264);
  PassthroughVideoEncoder encoder;
  Collector out;
  Capture capture;
};

TEST(PassthroughEncoder, SendsTheAccessUnitUnchanged) {
  Fixture f;
  // Two units in byte-stream form, an SPS (0x67) and an IDR slice (0x65); start codes and all have
  // to come out byte for byte.
  const std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88, 0x84};
  auto frame = f.capture.frame(0, true, au);
  ASSERT_EQ(f.encoder.Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(f.out.sent.size(), 1u);
  EXPECT_EQ(f.out.sent[0].bytes, au);
  EXPECT_EQ(f.out.sent[0].type, webrtc::VideoFrameType::kVideoFrameKey);
  EXPECT_EQ(f.out.sent[0].rtp_timestamp, frame.timestamp());
  EXPECT_EQ(f.out.sent[0].width, 320u);
  EXPECT_EQ(f.out.sent[0].info.codecType, webrtc::kVideoCodecH264);
  // Non-interleaved mode lets the packetizer split a unit that is larger than a packet.
  EXPECT_EQ(f.out.sent[0].info.codecSpecific.H264.packetization_mode, webrtc::H264PacketizationMode::NonInterleaved);
  // The first paced frame draws number 1, and sending it marks that number as delivered.
  EXPECT_EQ(f.capture.delivery->highest_delivered(), 1u);
}

TEST(PassthroughEncoder, NoGapNothingHeldBack) {
  Fixture f;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.encoder.Encode(f.capture.frame(0, i == 0), nullptr), 0);
  EXPECT_EQ(f.out.sent.size(), 3u);
  EXPECT_FALSE(f.capture.key_flag->load());
}

TEST(PassthroughEncoder, HoldsBackDeltasAfterAGapUntilAKeyFrame) {
  video_test::LogCapture log(rtc::LS_WARNING);
  Fixture f;
  f.encoder.Encode(f.capture.frame(0, true), nullptr);   // 1
  f.encoder.Encode(f.capture.frame(0, false), nullptr);  // 2
  f.capture.lose(2);                                     // 3, 4 never arrive
  // Holding back returns success: the library must not take it for an encoder failure.
  EXPECT_EQ(f.encoder.Encode(f.capture.frame(0, false), nullptr), 0);  // 5: held back
  // exchange() also clears the flag, so the next check can only see a request made by the next
  // frame.
  EXPECT_TRUE(f.capture.key_flag->exchange(false));
  EXPECT_EQ(f.encoder.Encode(f.capture.frame(0, false), nullptr), 0);  // 6: held back, asks again
  EXPECT_TRUE(f.capture.key_flag->exchange(false));
  EXPECT_EQ(f.out.sent.size(), 2u);
  // Logged once for the gap, not once per held picture. The 2 counts the missing numbers 3 and 4,
  // not the pictures 5 and 6 that were held.
  EXPECT_EQ(log.count("PassthroughVideoEncoder: 2 encoded picture(s) never got here"), 1);
  EXPECT_EQ(f.encoder.Encode(f.capture.frame(0, true), nullptr), 0);  // 7: key frame ends the hold-back
  f.encoder.Encode(f.capture.frame(0, false), nullptr);               // 8
  // Numbers 1, 2, 7 and 8 were sent.
  EXPECT_EQ(f.out.sent.size(), 4u);
  EXPECT_EQ(f.out.sent[2].type, webrtc::VideoFrameType::kVideoFrameKey);
}

TEST(PassthroughEncoder, KeyFrameAfterAGapIsSent) {
  video_test::LogCapture log(rtc::LS_WARNING);
  Fixture f;
  f.encoder.Encode(f.capture.frame(0, true), nullptr);
  f.capture.lose(2);
  // Number 4 follows 1, but a key frame needs no earlier picture, so nothing is held back and no
  // warning is logged.
  f.encoder.Encode(f.capture.frame(0, true), nullptr);
  EXPECT_EQ(f.out.sent.size(), 2u);
  EXPECT_EQ(log.count("never got here"), 0);
}

TEST(PassthroughEncoder, UnpacedBuffersNeverHoldBack) {
  Fixture f;
  f.encoder.Encode(f.capture.frame(0, true), nullptr);
  f.capture.lose(3);
  // Without a delivery object the buffer has no sequence number, so the encoder has nothing to
  // compare and sends it in spite of the three lost ones.
  f.encoder.Encode(f.capture.frame(0, false, {0, 0, 0, 1, 0x41}, /*paced=*/false), nullptr);
  EXPECT_EQ(f.out.sent.size(), 2u);
  // The unpaced one did not move the last sequence number either: the next paced one is the gap.
  f.encoder.Encode(f.capture.frame(0, false), nullptr);
  // This frame has number 5 and the last one seen is still 1, so it is held back and the count
  // stays at 2.
  EXPECT_EQ(f.out.sent.size(), 2u);
}

TEST(PassthroughEncoder, LibraryKeyFrameRequestReachesTheCaptureSide) {
  Fixture f;
  f.encoder.Encode(f.capture.frame(0, true), nullptr);
  const std::vector<webrtc::VideoFrameType> want_key = {webrtc::VideoFrameType::kVideoFrameKey};
  // The encoder cannot turn a delta frame into a key frame, so it passes the wish on through the
  // buffer's flag.
  EXPECT_EQ(f.encoder.Encode(f.capture.frame(0, false), &want_key), 0);
  EXPECT_TRUE(f.capture.key_flag->load());
  EXPECT_EQ(f.out.sent.size(), 2u);  // still sent, unchanged
  EXPECT_EQ(f.out.sent[1].type, webrtc::VideoFrameType::kVideoFrameDelta);
}

TEST(PassthroughEncoder, RateTargetsReachTheCaptureSideOnce) {
  Fixture f;
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 300000);
  // No frame has arrived yet, so there is no way to the capture side; the target has to wait in
  // the encoder for the next Encode.
  f.encoder.SetRates({allocation, 15.0});
  allocation.SetBitrate(0, 0, 900000);
  // Replaces the waiting target: only the newer one, 900000 bits per second at 30 frames, is
  // reported.
  f.encoder.SetRates({allocation, 30.0});
  f.encoder.Encode(f.capture.frame(0, true), nullptr);
  EXPECT_EQ(f.capture.rate->get(), (livekit::EncodedRateTarget{true, 900000, 30.0}));
  f.encoder.Encode(f.capture.frame(0, false), nullptr);
  // The second frame brings no new target, so the state reads as empty: a target is seen once and
  // not again with each frame.
  EXPECT_EQ(f.capture.rate->get(), (livekit::EncodedRateTarget{}));
}

TEST(PassthroughEncoder, Rejections) {
  video_test::LogCapture log(rtc::LS_ERROR);
  Capture capture;
  PassthroughVideoEncoder encoder{webrtc::SdpVideoFormat("H264")};
  // The encoder was made for H.264, so settings for another codec are refused, and so are missing
  // ones.
  auto codec = settings_for(webrtc::kVideoCodecVP8);
  EXPECT_EQ(encoder.InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200)), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(encoder.InitEncode(nullptr, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200)), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  codec = settings_for(webrtc::kVideoCodecH264);
  // The refused calls leave nothing behind that would stop a correct one.
  ASSERT_EQ(encoder.InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200)), 0);

  EXPECT_EQ(encoder.Encode(capture.frame(0, true), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  EXPECT_EQ(log.count("PassthroughVideoEncoder callback is not registered"), 1);

  Collector out;
  encoder.RegisterEncodeCompleteCallback(&out);
  // A plain I420 picture has no encoded bytes to pass on, and this encoder cannot compress it.
  auto raw = webrtc::VideoFrame::Builder().set_video_frame_buffer(webrtc::I420Buffer::Create(16, 16)).build();
  EXPECT_EQ(encoder.Encode(raw, nullptr), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(log.count("received a non-encoded frame buffer"), 1);

  {
    // Building the two frames below draws sequence numbers, but only a frame that gets through may
    // raise the delivered mark.
    const uint64_t before = capture.delivery->highest_delivered();
    auto vp8 = capture.frame(2, true);
    auto unknown = capture.frame(9, true);
    EXPECT_EQ(encoder.Encode(vp8, nullptr), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_EQ(encoder.Encode(unknown, nullptr), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_EQ(log.count("frame codec does not match sender codec"), 2);
    EXPECT_EQ(capture.delivery->highest_delivered(), before);  // a rejected frame is not marked delivered
  }

  EXPECT_EQ(encoder.Encode(capture.frame(0, true, {}), nullptr), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(log.count("received an empty frame"), 1);

  out.fail = true;
  // A key frame, so that the hold-back for the numbers skipped above cannot keep it from the
  // failing callback.
  EXPECT_EQ(encoder.Encode(capture.frame(0, true), nullptr), WEBRTC_VIDEO_CODEC_ERROR);
  EXPECT_EQ(log.count("PassthroughVideoEncoder callback failed"), 1);

  encoder.Release();
  // After Release the encoder refuses frames, just as it did before it was fully set up.
  EXPECT_EQ(encoder.Encode(capture.frame(0, true), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
}

TEST(PassthroughEncoder, EncoderInformation) {
  PassthroughVideoEncoder encoder{webrtc::SdpVideoFormat("VP8")};
  const auto info = encoder.GetEncoderInfo();
  EXPECT_EQ(info.implementation_name, "LiveKit pre-encoded passthrough");
  // Frames reach the encoder in their own buffer type. Without this the library would convert them
  // to I420 first, and the encoded bytes would be lost.
  EXPECT_TRUE(info.supports_native_handle);
  EXPECT_TRUE(info.has_trusted_rate_controller);
  EXPECT_FALSE(info.is_hardware_accelerated);
  // No thresholds means no quality scaling, which could not work on pictures that are already
  // encoded.
  EXPECT_FALSE(info.scaling_settings.thresholds.has_value());
  ASSERT_EQ(info.preferred_pixel_formats.size(), 1u);
  EXPECT_EQ(info.preferred_pixel_formats[0], webrtc::VideoFrameBuffer::Type::kNative);
}

TEST(PassthroughEncoder, Vp9AndVp8CodecInformation) {
  for (auto [name, type, number] : {std::tuple{"VP9", webrtc::kVideoCodecVP9, 3}, {"VP8", webrtc::kVideoCodecVP8, 2}}) {
    PassthroughVideoEncoder encoder{webrtc::SdpVideoFormat(name)};
    auto codec = settings_for(type);
    ASSERT_EQ(encoder.InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200)), 0);
    Collector out;
    encoder.RegisterEncodeCompleteCallback(&out);
    Capture capture;
    // The three bytes are not a real picture; key or delta is known from the frame type given to
    // the buffer.
    encoder.Encode(capture.frame(number, true, {0x10, 0x02, 0x00}), nullptr);
    encoder.Encode(capture.frame(number, false, {0x11, 0x02, 0x00}), nullptr);
    ASSERT_EQ(out.sent.size(), 2u);
    if (type == webrtc::kVideoCodecVP9) {
      const auto& key = out.sent[0].info.codecSpecific.VP9;
      // The key frame carries the scalability structure with the picture size and refers to no
      // other picture.
      EXPECT_TRUE(key.ss_data_available);
      EXPECT_EQ(key.num_ref_pics, 0);
      EXPECT_EQ(key.width[0], 320);
      const auto& delta = out.sent[1].info.codecSpecific.VP9;
      EXPECT_TRUE(delta.inter_pic_predicted);
      EXPECT_EQ(delta.num_ref_pics, 1);
      // The delta refers to one picture, the one just before it.
      EXPECT_EQ(delta.p_diff[0], 1);
    } else {
      // -1 is the library's value for "no key index".
      EXPECT_EQ(out.sent[0].info.codecSpecific.VP8.keyIdx, -1);
    }
  }
}

TEST(PassthroughEncoder, Av1KeyFrameGetsTheLastSequenceHeader) {
  PassthroughVideoEncoder encoder{webrtc::SdpVideoFormat("AV1")};
  auto codec = settings_for(webrtc::kVideoCodecAV1);
  ASSERT_EQ(encoder.InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200)), 0);
  Collector out;
  encoder.RegisterEncodeCompleteCallback(&out);
  Capture capture;
  // In an OBU header byte the type sits above the low three bits: 0x12 is type 2 (temporal
  // delimiter), 0x0a type 1 (sequence header), 0x32 type 6 (frame). The byte after it is the
  // payload size.
  const std::vector<uint8_t> td = {0x12, 0x00};
  const std::vector<uint8_t> seq = {0x0a, 0x03, 0x01, 0x02, 0x03};
  const std::vector<uint8_t> frame = {0x32, 0x02, 0xaa, 0xbb};
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  encoder.Encode(capture.frame(4, true, cat({td, seq, frame})), nullptr);
  encoder.Encode(capture.frame(4, false, cat({td, frame})), nullptr);
  // This key frame lacks its sequence header, so the one remembered from the first frame is put in
  // front.
  encoder.Encode(capture.frame(4, true, cat({td, frame})), nullptr);
  // The delimiter is taken off before sending, so nothing would be left of this frame and it is
  // rejected as empty.
  EXPECT_EQ(encoder.Encode(capture.frame(4, false, td), nullptr), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  ASSERT_EQ(out.sent.size(), 3u);
  EXPECT_EQ(out.sent[0].bytes, cat({seq, frame}));
  EXPECT_EQ(out.sent[1].bytes, frame);
  EXPECT_EQ(out.sent[2].bytes, cat({seq, frame}));
  EXPECT_TRUE(out.sent[0].info.generic_frame_info.has_value());
  EXPECT_TRUE(out.sent[0].info.template_structure.has_value());
  // The dependency structure goes out with the key frame and is not repeated on the delta.
  EXPECT_FALSE(out.sent[1].info.template_structure.has_value());
}

TEST(PassthroughEncoderFactory, FormatsAndMatching) {
  PassthroughVideoEncoderFactory factory;
  const auto formats = factory.GetSupportedFormats();
  std::vector<std::string> names;
  for (const auto& f : formats) names.push_back(f.name);
  // The order counts: the next check takes entry 3 as H264.
  EXPECT_EQ(names, (std::vector<std::string>{"VP8", "VP9", "AV1", "H264", "H265", "HEVC"}));
  EXPECT_EQ(formats[3].parameters.at("profile-level-id"), "42e01f");

  // Another profile than the one listed is accepted, since the encoder does not touch the bytes.
  // The name, however, must match in case, as "h264" below shows.
  webrtc::SdpVideoFormat high("H264", {{"profile-level-id", "640c1f"}});
  EXPECT_NE(factory.CreateVideoEncoder(high), nullptr);
  EXPECT_EQ(factory.CreateVideoEncoder(webrtc::SdpVideoFormat("h264")), nullptr);
  EXPECT_NE(factory.CreateVideoEncoder(webrtc::SdpVideoFormat("HEVC")), nullptr);
  EXPECT_TRUE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("AV1"), absl::nullopt).is_supported);
  EXPECT_TRUE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("AV1"), "L1T1").is_supported);
  // The encoder adds no layers of its own, so L1T1, one spatial and one temporal layer, is
  // accepted and three temporal layers are not.
  EXPECT_FALSE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("AV1"), "L1T3").is_supported);
  EXPECT_TRUE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("H265"), absl::nullopt).is_power_efficient);
  EXPECT_FALSE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("h264"), absl::nullopt).is_supported);
}

}  // namespace
