// The encoder factory's choice by backend and format, its format lists and the guard encoder.
#include <gtest/gtest.h>

#include <api/make_ref_counted.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <media/engine/simulcast_encoder_adapter.h>
#include <modules/video_coding/include/video_error_codes.h>

#include <cstdlib>

#include "video_coding/encoded_video_frame_buffer.h"
#include "video_coding/passthrough_video_encoder.h"
#include "video_coding/video_encoder_factory.h"
#include "video_test_support.h"

namespace {

using namespace livekit_ffi;

// A null backend leaves the parameter out altogether, which is a different input from the word
// "auto".
webrtc::SdpVideoFormat with_backend(std::string name, const char* backend) {
  webrtc::SdpVideoFormat f(std::move(name));
  if (backend) f.parameters[kVideoEncoderBackendParameter] = backend;
  return f;
}

enum class Made { kNone, kPassthrough, kSoftware };

// What the internal factory gives for a format, looking through the guard.
Made kind_of(webrtc::VideoEncoder* encoder) {
  // Whatever is neither null nor the pass-through counts as software, so the pass-through has to
  // be tested first.
  if (!encoder) return Made::kNone;
  if (dynamic_cast<PassthroughVideoEncoder*>(encoder)) return Made::kPassthrough;
  return Made::kSoftware;
}

TEST(EncoderFactory, InternalChoiceByBackendAndFormat) {
  struct Case {
    const char* name;
    const char* backend;
    Made made;
    const char* warning;  // expected log text, or null for none
  };
  // The rows cover three rules. A request for pre-encoded input gets the pass-through for a known
  // codec and nothing for an unknown one. A backend that is missing for the codec falls back to
  // what there is, with a warning. Backend names are compared without regard to case. H265 has
  // only the pass-through, so even a request for software ends there.
  const Case cases[] = {
      {"H264", "preencoded", Made::kPassthrough, nullptr},
      {"VP8", "preencoded", Made::kPassthrough, nullptr},
      {"VP8", "hardware", Made::kSoftware, "Requested video encoder backend hardware is unavailable for VP8"},
      {"VP8", "nvenc", Made::kSoftware, "Requested video encoder backend nvenc is unavailable for VP8"},
      {"VP8", "software", Made::kSoftware, nullptr},
      {"VP8", "Software", Made::kSoftware, nullptr},
      {"VP8", "auto", Made::kSoftware, nullptr},
      {"VP9", nullptr, Made::kSoftware, nullptr},
      {"H265", nullptr, Made::kPassthrough, nullptr},
      {"H265", "software", Made::kPassthrough, "Requested video encoder backend software is unavailable for H265"},
      {"FOO", "preencoded", Made::kNone, "Pre-encoded pass-through encoder is unavailable for FOO"},
      {"FOO", nullptr, Made::kNone, "No VideoEncoder found for FOO"},
  };
  // The inner factory is used directly because the outer one wraps its encoders, which would hide
  // the class that kind_of looks for.
  VideoEncoderFactory::InternalFactory factory;
  for (const auto& c : cases) {
    video_test::LogCapture log(rtc::LS_WARNING);
    auto encoder = factory.CreateVideoEncoder(with_backend(c.name, c.backend));
    // The trace names the row in any failure below it, since all rows share the same expectations.
    SCOPED_TRACE(std::string(c.name) + " / " + (c.backend ? c.backend : "(none)"));
    EXPECT_EQ(kind_of(encoder.get()), c.made);
    if (c.warning) {
      EXPECT_EQ(log.count(c.warning), 1);
    } else {
      EXPECT_EQ(log.count("Requested video encoder backend"), 0);
      EXPECT_EQ(log.count("No VideoEncoder found"), 0);
    }
  }
}

TEST(EncoderFactory, OuterFactoryWrapsAllButPreencodedInAGuard) {
  VideoEncoderFactory factory;
  auto pre = factory.CreateVideoEncoder(with_backend("H264", "preencoded"));
  ASSERT_NE(pre, nullptr);
  // Pre-encoded frames are what this encoder is meant to receive, so the simulcast adapter comes
  // back bare. A guard around it would drop them all.
  EXPECT_NE(dynamic_cast<webrtc::SimulcastEncoderAdapter*>(pre.get()), nullptr);

  auto vp8 = factory.CreateVideoEncoder(with_backend("VP8", "software"));
  ASSERT_NE(vp8, nullptr);
  auto* guard = dynamic_cast<EncodedFrameGuardEncoder*>(vp8.get());
  ASSERT_NE(guard, nullptr);
  // The guard is the outer layer and the adapter sits inside it, so a pre-encoded frame is stopped
  // before it reaches simulcast handling.
  EXPECT_NE(dynamic_cast<webrtc::SimulcastEncoderAdapter*>(guard->inner()), nullptr);

  auto h265 = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("H265"));
  // The guard depends on the requested backend, not on the encoder found. H265 without a backend
  // is served by the pass-through and still gets one.
  EXPECT_NE(dynamic_cast<EncodedFrameGuardEncoder*>(h265.get()), nullptr);
  // The two names are treated differently: a query accepts HEVC as H.265, but an encoder is
  // created only under the name H265, the one that the format list offers.
  EXPECT_EQ(factory.CreateVideoEncoder(webrtc::SdpVideoFormat("HEVC")), nullptr);
  EXPECT_TRUE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("HEVC"), absl::nullopt).is_supported);
}

TEST(EncoderFactory, FormatLists) {
  VideoEncoderFactory factory;
  int h265 = 0, hevc = 0;
  for (const auto& f : factory.GetSupportedFormats()) {
    // The comparison adds 1 for each match, so the totals also catch a name that is listed twice.
    h265 += f.name == "H265";
    hevc += f.name == "HEVC";
  }
  EXPECT_EQ(h265, 1);
  EXPECT_EQ(hevc, 0);
  // No format twice: each would get its own payload type and the offer would be refused.
  const auto formats = factory.GetSupportedFormats();
  for (size_t i = 0; i < formats.size(); ++i)
    for (size_t j = i + 1; j < formats.size(); ++j)
      EXPECT_FALSE(formats[i].name == formats[j].name && formats[i].parameters == formats[j].parameters)
          << formats[i].ToString();
  bool h265_preencoded = false;
  for (const auto& f : factory.GetImplementations()) {
    // Each implementation must carry the backend parameter, as at() throws when it is missing.
    const auto backend = f.parameters.at(kVideoEncoderBackendParameter);
    if (f.name == "H265") {
      h265_preencoded = backend == "preencoded";
    } else {
      EXPECT_EQ(backend, "software") << f.ToString();
    }
  }
  EXPECT_TRUE(h265_preencoded);
  // The numbers are backend values that go out as plain integers. 0 is "auto" and 6 "preencoded",
  // as the names in the next test show.
  EXPECT_EQ(available_video_encoder_backends(), (std::vector<uint32_t>{0, 1, 6}));
}

TEST(EncoderFactory, BackendNamesAndParsing) {
  EXPECT_EQ(video_encoder_backend_name(6), "preencoded");
  EXPECT_EQ(video_encoder_backend_name(0), "auto");
  // A number that stands for no backend gets the name "auto" and is not an error.
  EXPECT_EQ(video_encoder_backend_name(42), "auto");
  EXPECT_EQ(parse_video_encoder_backend(with_backend("VP8", "vaapi")), VideoEncoderBackend::kVaapi);
  // "auto" and a missing parameter both parse to no value, so callers see a single case for no
  // preference.
  EXPECT_EQ(parse_video_encoder_backend(with_backend("VP8", "auto")), std::nullopt);
  EXPECT_EQ(parse_video_encoder_backend(with_backend("VP8", nullptr)), std::nullopt);
  // Codec names match without regard to case, and HEVC and H265 count as the same codec.
  EXPECT_TRUE(same_codec_name("hevc", "H265"));
  EXPECT_FALSE(same_codec_name("H264", "H265"));
  // Tagging replaces a backend that is already there, so the result says nvenc and not software.
  // Stripping then removes the parameter entirely.
  auto tagged = tag_backend_parameter(with_backend("VP8", "software"), VideoEncoderBackend::kNvenc);
  EXPECT_EQ(tagged.parameters.at(kVideoEncoderBackendParameter), "nvenc");
  EXPECT_EQ(strip_backend_parameter(tagged).parameters.count(kVideoEncoderBackendParameter), 0u);
}

// The variable is read while the factory is built, so each row sets it first, opens the log
// capture and then creates a new factory. Unlike the backend parameter the value is
// case-sensitive, and "NVENC" is reported as invalid.
TEST(EncoderFactory, PreferredHardwareEncoderVariableOnlyWarns) {
  const struct {
    const char* value;
    const char* warning;
  } cases[] = {
      {"nvenc", "LIVEKIT_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is not compiled in"},
      {"vaapi", "LIVEKIT_PREFERRED_HW_ENCODER=vaapi requested, but VAAPI support is not compiled in"},
      {"NVENC", "Ignoring invalid LIVEKIT_PREFERRED_HW_ENCODER=\"NVENC\"; expected \"nvenc\" or \"vaapi\"."},
  };
  for (const auto& c : cases) {
    ::setenv("LIVEKIT_PREFERRED_HW_ENCODER", c.value, 1);
    video_test::LogCapture log(rtc::LS_WARNING);
    VideoEncoderFactory factory;
    EXPECT_EQ(log.count(c.warning), 1) << c.value;
  }
  ::unsetenv("LIVEKIT_PREFERRED_HW_ENCODER");
}

// An inner encoder that records what reaches it.
class Recording : public webrtc::VideoEncoder {
 public:
  // InitEncode, Release and Encode return 17, 23 and 5, which the guard would not produce by
  // itself. Seeing one of them outside proves that the call was passed on and its result handed
  // back.
  int32_t InitEncode(const webrtc::VideoCodec*, const Settings&) override { return 17; }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override { return 0; }
  int32_t Release() override { return 23; }
  int32_t Encode(const webrtc::VideoFrame&, const std::vector<webrtc::VideoFrameType>*) override {
    ++encoded;
    return 5;
  }
  void SetRates(const RateControlParameters&) override { ++rates; }
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "recording";
    return info;
  }
  int encoded = 0;
  int rates = 0;
};

TEST(GuardEncoder, DropsPreencodedFramesAndForwardsTheRest) {
  video_test::LogCapture log(rtc::LS_WARNING);
  auto inner = std::make_unique<Recording>();
  // The pointer is taken before ownership moves to the guard and stays valid only as long as the
  // guard lives.
  auto* recording = inner.get();
  EncodedFrameGuardEncoder guard(std::move(inner));
  const uint8_t bytes[] = {0, 0, 0, 1, 0x65};
  auto encoded = webrtc::VideoFrame::Builder()
                     .set_video_frame_buffer(rtc::make_ref_counted<livekit::EncodedVideoFrameBuffer>(
                         16, 16, 0, 0, webrtc::EncodedImageBuffer::Create(bytes, 5), nullptr, nullptr, nullptr))
                     .build();
  // A dropped frame is reported as OK so that the caller does not take it for an encoder failure,
  // while the inner counter stays at 0.
  EXPECT_EQ(guard.Encode(encoded, nullptr), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(guard.Encode(encoded, nullptr), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(recording->encoded, 0);
  // Two frames were dropped, but the warning may appear once at most, or not at all if it was
  // already given earlier in the process.
  EXPECT_LE(log.count("Dropping pre-encoded access unit sent to a non pass-through encoder"), 1);

  auto raw = webrtc::VideoFrame::Builder().set_video_frame_buffer(webrtc::I420Buffer::Create(16, 16)).build();
  // An ordinary I420 frame goes through, and the 5 comes from the inner encoder. The remaining
  // calls check that set-up, release, rates and encoder info are forwarded as well.
  EXPECT_EQ(guard.Encode(raw, nullptr), 5);
  EXPECT_EQ(recording->encoded, 1);
  webrtc::VideoCodec codec;
  EXPECT_EQ(guard.InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200)), 17);
  EXPECT_EQ(guard.Release(), 23);
  guard.SetRates({});
  EXPECT_EQ(recording->rates, 1);
  EXPECT_EQ(guard.GetEncoderInfo().implementation_name, "recording");
}

}  // namespace
