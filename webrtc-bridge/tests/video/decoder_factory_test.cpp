// The decoder factory on this machine (no NVIDIA driver): software decoders only, H.265 none.
#include <gtest/gtest.h>

#include <cstdlib>

#include "video_coding/cuda_context.h"
#include "video_coding/video_decoder_factory.h"
#include "video_test_support.h"

namespace {

using livekit_ffi::VideoDecoderFactory;

TEST(DecoderFactory, WithoutNvidiaOffersSoftwareDecodersOnly) {
  video_test::LogCapture log(rtc::LS_INFO);
  VideoDecoderFactory factory;
  EXPECT_EQ(factory.hardware_factories(), 0u);
  const auto formats = factory.GetSupportedFormats();
  ASSERT_FALSE(formats.empty());
  EXPECT_EQ(formats.front().name, "VP8");
  bool vp9 = false, h264 = false;
  for (const auto& f : formats) {
    EXPECT_NE(f.name, "H265");
    // Formats from the NVIDIA table carry this parameter, so its absence marks a software entry.
    EXPECT_EQ(f.parameters.count("implementation_name"), 0u);
    vp9 |= f.name == "VP9";
    h264 |= f.name == "H264";
  }
  EXPECT_TRUE(vp9);
  // Whether H.264 is there depends on how WebRTC was built. The test therefore compares the list
  // with the factory's own answer, and expects the explanation in the log only when the codec is
  // missing.
  EXPECT_EQ(h264, factory.internal_h264_available());
  if (!factory.internal_h264_available()) {
    EXPECT_EQ(log.count("Internal H264 decoder is unavailable, not advertising its formats"), 1);
  }
}

TEST(DecoderFactory, CreatesSoftwareDecodersAndRefusesTheRest) {
  VideoDecoderFactory factory;
  EXPECT_NE(factory.CreateVideoDecoder(webrtc::SdpVideoFormat("VP8")), nullptr);
  EXPECT_NE(factory.CreateVideoDecoder(webrtc::SdpVideoFormat("VP9")), nullptr);
  EXPECT_EQ(factory.CreateVideoDecoder(webrtc::SdpVideoFormat("H264")) != nullptr, factory.internal_h264_available());
  // These names have no decoder here, and each refusal is logged with the name as it was asked
  // for, so HEVC is not rewritten to H265 in the message.
  for (const char* name : {"H265", "HEVC", "AV1"}) {
    video_test::LogCapture log(rtc::LS_ERROR);
    EXPECT_EQ(factory.CreateVideoDecoder(webrtc::SdpVideoFormat(name)), nullptr);
    EXPECT_EQ(log.count(std::string("No VideoDecoder found for ") + name), 1);
  }
}

TEST(DecoderFactory, QueryWithReferenceScaling) {
  VideoDecoderFactory factory;
  // Asking for reference scaling turns the answer for VP8 to no although VP8 itself is supported,
  // while VP9 is supported with it. The decoder is a software one, so it is not reported as power
  // efficient.
  EXPECT_FALSE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("VP8"), true).is_supported);
  EXPECT_TRUE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("VP8"), false).is_supported);
  EXPECT_TRUE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("VP9"), true).is_supported);
  EXPECT_FALSE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("VP9"), true).is_power_efficient);
  EXPECT_FALSE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("H265"), false).is_supported);
}

// Without the driver each entry point has to fail softly: the checks return false, Initialize
// leaves the count at 0, and the factory can still be built but lists nothing and creates nothing.
TEST(NvidiaSupport, AbsentDriverIsNotOffered) {
  video_test::LogCapture log(rtc::LS_INFO);
  EXPECT_FALSE(livekit_ffi::CudaContext::instance().is_cuda_available());
  EXPECT_FALSE(livekit_ffi::nvidia_decoding_supported());
  EXPECT_EQ(log.count("Cuda Context is not available."), 1);
  EXPECT_FALSE(livekit_ffi::CudaContext::instance().Initialize());
  EXPECT_EQ(log.count("Failed to load CUDA modules. maybe the NVIDIA driver is not installed?"), 1);
  EXPECT_EQ(livekit_ffi::CudaContext::instance().refs(), 0);
  webrtc::NvidiaVideoDecoderFactory nvidia;
  EXPECT_TRUE(nvidia.GetSupportedFormats().empty());
  EXPECT_EQ(nvidia.CreateVideoDecoder(webrtc::SdpVideoFormat("H264")), nullptr);
}

// The table is a plain function of the compute capability's major number, so it can be tested
// without a card. In a profile-level-id the last byte is the level times ten: 0x29 is 41, level
// 4.1, for the old card, and 0x33 is 51, level 5.1, for the new one.
TEST(NvidiaSupport, FormatTableByComputeCapability) {
  const auto old_card = webrtc::nvdec_formats_for_compute_major(3);
  ASSERT_EQ(old_card.size(), 2u);
  EXPECT_EQ(old_card[0].parameters.at("profile-level-id"), "640029");
  EXPECT_EQ(old_card[1].parameters.at("profile-level-id"), "4d0029");
  const auto new_card = webrtc::nvdec_formats_for_compute_major(8);
  std::vector<std::string> ids;
  for (const auto& f : new_card) {
    EXPECT_EQ(f.parameters.at("implementation_name"), "NvCodec");
    // H.264 entries differ only in their profile, the others in their name, so one list of strings
    // checks both content and order. Four profiles and the two names of H.265 make 6.
    ids.push_back(f.name == "H264" ? f.parameters.at("profile-level-id") : f.name);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"42e033", "420033", "640033", "4d0033", "H265", "HEVC"}));
}

}  // namespace
