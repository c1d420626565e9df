// The NVIDIA H.264 and H.265 decoders against the stand-in driver libraries, whose parser takes a
// command per packet (see platform/nvidia/tests/fake_driver/fake_nvcuvid.c).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <api/video/encoded_image.h>
#include <modules/video_coding/include/video_error_codes.h>

#include <cstdlib>

#include "video_coding/cuda_context.h"
#include "video_coding/nvidia_decoders.h"
#include "video_coding/video_decoder_factory.h"
#include "video_test_support.h"

namespace {

using livekit_ffi::CudaContext;

class Frames : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    frames.push_back(frame);
    return 0;
  }
  // Keeps the qp and passes the picture on to the other overload, so it is stored once whichever
  // of the two a decoder calls.
  void Decoded(webrtc::VideoFrame& frame, absl::optional<int32_t>, absl::optional<uint8_t> qp) override {
    last_qp = qp;
    Decoded(frame);
  }
  std::vector<webrtc::VideoFrame> frames;
  absl::optional<uint8_t> last_qp;
};

// The timestamp is fixed at 9000 so that a test can find it again on the decoded frame. Width and
// height are what the sender would announce, apart from the size given in the command bytes; 0
// stands for none.
webrtc::EncodedImage image(std::vector<uint8_t> bytes, bool key = false, uint32_t w = 0, uint32_t h = 0) {
  webrtc::EncodedImage out;
  out.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()));
  out.SetTimestamp(9000);
  out._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  out._encodedWidth = w;
  out._encodedHeight = h;
  return out;
}

webrtc::VideoDecoder::Settings settings(webrtc::VideoCodecType type, int w = 640, int h = 480) {
  webrtc::VideoDecoder::Settings s;
  s.set_codec_type(type);
  s.set_max_render_resolution({w, h});
  s.set_number_of_cores(1);
  return s;
}

template <class T>
T fake(const char* name) {
  void* lib = dlopen(zorv_nvidia::kCuvidLibrary, RTLD_NOW | RTLD_NOLOAD);
  return lib ? reinterpret_cast<T>(dlsym(lib, name)) : nullptr;
}

class NvidiaDecoders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CudaContext::instance().Initialize());
    context_ = CudaContext::instance().GetContext();
  }
  // The decoders are locals of the test bodies, so they are gone before the context is released
  // here.
  void TearDown() override { CudaContext::instance().Release(); }
  CUcontext context_ = nullptr;
};

TEST_F(NvidiaDecoders, H264DecodesToI420WithTheStreamsColours) {
  webrtc::NvidiaH264DecoderImpl decoder(context_);
  video_test::LogCapture log(rtc::LS_ERROR);
  EXPECT_FALSE(decoder.Configure(settings(webrtc::kVideoCodecH265)));
  EXPECT_EQ(log.count("initialization failed on codectype is not kVideoCodecH264"), 1);
  // A width of 0 is refused as well, although the message speaks of sizes below 0.
  EXPECT_FALSE(decoder.Configure(settings(webrtc::kVideoCodecH264, 0, 720)));
  EXPECT_EQ(log.count("initialization failed on codec_settings width < 0 or height < 0"), 1);
  // The two refusals above leave the decoder usable: a valid configuration still succeeds.
  ASSERT_TRUE(decoder.Configure(settings(webrtc::kVideoCodecH264)));

  // Without a callback a picture would have nowhere to go, so the packet is refused before
  // anything is decoded.
  EXPECT_EQ(decoder.Decode(image({'S', 4, 3}), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  EXPECT_EQ(log.count("decode failed on not set m_decodedCompleteCallback"), 1);
  Frames out;
  decoder.RegisterDecodeCompleteCallback(&out);
  EXPECT_EQ(decoder.Decode(image({}), false, 0), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);

  // 'S' starts a sequence and shows a picture, with the size in blocks of 16: 4 by 3 gives 64 by
  // 48.
  EXPECT_EQ(decoder.Decode(image({'S', 4, 3}), false, 0), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(out.frames.size(), 1u);
  const auto& frame = out.frames[0];
  EXPECT_EQ(frame.width(), 64);
  EXPECT_EQ(frame.height(), 48);
  EXPECT_EQ(frame.timestamp(), 9000u);
  auto i420 = frame.video_frame_buffer()->ToI420();
  EXPECT_EQ(i420->DataY()[0], 0x50);
  EXPECT_EQ(i420->DataU()[0], 0x80);
  ASSERT_TRUE(frame.color_space());
  EXPECT_EQ(frame.color_space()->primaries(), webrtc::ColorSpace::PrimaryID::kBT709);
  EXPECT_EQ(frame.color_space()->range(), webrtc::ColorSpace::RangeID::kFull);

  // A packet that completes no picture is a success, and the callback is not called.
  EXPECT_EQ(decoder.Decode(image({'N'}), false, 0), WEBRTC_VIDEO_CODEC_OK);  // no picture yet
  EXPECT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(decoder.GetDecoderInfo().implementation_name, "NVIDIA H264 Decoder");
  EXPECT_TRUE(decoder.GetDecoderInfo().is_hardware_accelerated);
}

TEST_F(NvidiaDecoders, DecoderErrorsDeliverNoPicture) {
  webrtc::NvidiaH264DecoderImpl decoder(context_);
  ASSERT_TRUE(decoder.Configure(settings(webrtc::kVideoCodecH264)));
  Frames out;
  decoder.RegisterDecodeCompleteCallback(&out);
  video_test::LogCapture log(rtc::LS_ERROR);
  EXPECT_EQ(decoder.Decode(image({'E'}), false, 0), WEBRTC_VIDEO_CODEC_ERROR);
  EXPECT_EQ(log.count("NVDEC could not decode an H264 picture: "), 1);
  // The failed packet does not disable the decoder: a new sequence header brings a picture again.
  EXPECT_EQ(decoder.Decode(image({'S', 4, 3}), false, 0), WEBRTC_VIDEO_CODEC_OK);
  // A picture that cannot be fetched from the card is an error, never a half-made frame.
  EXPECT_EQ(decoder.Decode(image({'M'}), false, 0), WEBRTC_VIDEO_CODEC_ERROR);
  // The one picture is from the 'S' packet; neither 'E' nor 'M' added to it.
  EXPECT_EQ(out.frames.size(), 1u);
}

TEST_F(NvidiaDecoders, DecodeOnAThreadWithoutTheContextIsRefused) {
  webrtc::NvidiaH264DecoderImpl decoder(context_);
  ASSERT_TRUE(decoder.Configure(settings(webrtc::kVideoCodecH264)));
  Frames out;
  decoder.RegisterDecodeCompleteCallback(&out);
  // The current context belongs to the calling thread, so clearing it here has the effect of
  // calling Decode from a thread that never had it.
  zorv_nvidia::cuCtxSetCurrent(nullptr);
  video_test::LogCapture log(rtc::LS_ERROR);
  EXPECT_EQ(decoder.Decode(image({'P'}), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  EXPECT_EQ(log.count("decode failed on not match current context and hold context"), 1);
  // Put back before the decoder is destroyed and the fixture releases the context.
  zorv_nvidia::cuCtxSetCurrent(context_);
}

TEST_F(NvidiaDecoders, H265RemakesItsDecoderOnASizeChangeAndAfterAFailedDelta) {
  webrtc::NvidiaH265DecoderImpl decoder(context_);
  ASSERT_TRUE(decoder.Configure(settings(webrtc::kVideoCodecH265)));
  Frames out;
  decoder.RegisterDecodeCompleteCallback(&out);
  auto created = fake<int (*)()>("fake_nvdec_decoders_created");
  ASSERT_NE(created, nullptr);
  video_test::LogCapture log(rtc::LS_INFO);
  EXPECT_EQ(decoder.Decode(image({'S', 80, 45}, true, 1280, 720), false, 0), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(log.count("an H265 stream changed size"), 0);  // the first key frame only remembers
  // 1080 is not a multiple of 16, so the coded height is 68 blocks, 1088. The size change is found
  // from the announced 1280x720 and 1920x1080, while the frame has the coded size.
  EXPECT_EQ(decoder.Decode(image({'S', 120, 68}, true, 1920, 1080), false, 0), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(log.count("an H265 stream changed size, 1280x720 to 1920x1080: its decoder is made anew"), 1);
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[1].width(), 1920);
  EXPECT_EQ(out.frames[1].height(), 1088);
  // Taken after both key frames, so that only a decoder made after the failure below is counted.
  const int before = created();
  // The image is a delta frame by default, which is the case in which a failure makes the session
  // anew.
  EXPECT_EQ(decoder.Decode(image({'E'}), false, 0), WEBRTC_VIDEO_CODEC_ERROR);
  EXPECT_EQ(log.count("NVDEC could not decode an H265 picture: "), 1);
  // The next picture needs a sequence header again: the remade session has no decoder yet.
  EXPECT_EQ(decoder.Decode(image({'S', 4, 3}), false, 0), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(created(), before + 1);
  EXPECT_EQ(decoder.GetDecoderInfo().implementation_name, "NVIDIA H265 Decoder");
}

TEST_F(NvidiaDecoders, PacketsCarryTheEndOfPictureFlag) {
  webrtc::NvidiaH264DecoderImpl decoder(context_);
  ASSERT_TRUE(decoder.Configure(settings(webrtc::kVideoCodecH264)));
  Frames out;
  decoder.RegisterDecodeCompleteCallback(&out);
  decoder.Decode(image({'N'}), false, 0);
  // Read after Decode, because the function reports the flags of the last packet the parser was
  // given.
  auto flags = fake<unsigned (*)()>("fake_nvdec_last_flags");
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(flags(), 10u);  // ZORV_NVDEC_END_OF_PICTURE unset
}

TEST_F(NvidiaDecoders, FactoriesHandOutTheNvidiaDecoders) {
  webrtc::NvidiaVideoDecoderFactory nvidia;
  auto h264 = nvidia.CreateVideoDecoder(webrtc::SdpVideoFormat("H264", {{"profile-level-id", "42e033"},
                                                                         {"packetization-mode", "1"}}));
  // The cast gives null both for no decoder and for one of another class, so this one check covers
  // both.
  EXPECT_NE(dynamic_cast<webrtc::NvidiaH264DecoderImpl*>(h264.get()), nullptr);
  EXPECT_NE(dynamic_cast<webrtc::NvidiaH265DecoderImpl*>(nvidia.CreateVideoDecoder(webrtc::SdpVideoFormat("HEVC")).get()),
            nullptr);
  EXPECT_EQ(nvidia.CreateVideoDecoder(webrtc::SdpVideoFormat("h264", {{"profile-level-id", "42e033"},
                                                                      {"packetization-mode", "1"}})),
            nullptr);  // same codec, but not exactly "H264"

  livekit_ffi::VideoDecoderFactory program;
  // The hardware factory has to be there, otherwise the checks below would meet software decoders.
  ASSERT_EQ(program.hardware_factories(), 1u);
  const auto formats = program.GetSupportedFormats();
  ASSERT_FALSE(formats.empty());
  // Hardware formats come first in the list, so an offer built from it prefers them.
  EXPECT_EQ(formats.front().parameters.at("implementation_name"), "NvCodec");
  // Packetization mode 0 reaches the NVIDIA decoder through the copy with the factory's mode.
  auto mode0 = program.CreateVideoDecoder(
      webrtc::SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "0"}}));
  EXPECT_NE(dynamic_cast<webrtc::NvidiaH264DecoderImpl*>(mode0.get()), nullptr);
  // The program's factory is asked for "H265" and NVIDIA's own for "HEVC" above; both names lead
  // to the same class.
  EXPECT_NE(dynamic_cast<webrtc::NvidiaH265DecoderImpl*>(program.CreateVideoDecoder(webrtc::SdpVideoFormat("H265")).get()),
            nullptr);
}

}  // namespace
