/*
 * Lists and creates video decoders, with NVDEC ahead of the library's software ones. The NVIDIA
 * factory fills its format list once, at construction, after the driver probe and the CUDA context
 * have succeeded; with an empty list it declines every request. The outer factory tries out the
 * software H.264 decoder at construction, then answers format queries from both sources and
 * searches them in the same order when a decoder is wanted.
 */
#include "video_coding/video_decoder_factory.h"

#include <api/video_codecs/h264_profile_level_id.h>
#include <modules/video_coding/codecs/h264/include/h264.h>
#include <modules/video_coding/codecs/vp8/include/vp8.h>
#include <modules/video_coding/codecs/vp9/include/vp9.h>
#include <rtc_base/logging.h>

#include <cstdlib>

#include "video_coding/cuda_context.h"
#include "video_coding/nvidia_decoders.h"

namespace webrtc {

// Devices up to major 3 get two H.264 formats at level 4.1. Later ones get four at level 5.1 plus
// H.265 under both its names, six in all. The "1" is the packetization mode, which counts when
// H.264 formats are compared.
std::vector<SdpVideoFormat> nvdec_formats_for_compute_major(int major) {
  std::vector<SdpVideoFormat> formats;
  const auto h264 = [&](H264Profile profile, H264Level level) {
    formats.push_back(CreateH264Format(profile, level, "1", /*add_scalability_modes=*/false));
  };
  if (major <= 3) {
    h264(H264Profile::kProfileHigh, H264Level::kLevel4_1);
    h264(H264Profile::kProfileMain, H264Level::kLevel4_1);
  } else {
    h264(H264Profile::kProfileConstrainedBaseline, H264Level::kLevel5_1);
    h264(H264Profile::kProfileBaseline, H264Level::kLevel5_1);
    h264(H264Profile::kProfileHigh, H264Level::kLevel5_1);
    h264(H264Profile::kProfileMain, H264Level::kLevel5_1);
    formats.emplace_back("H265");
    formats.emplace_back("HEVC");
  }
  for (auto& f : formats) f.parameters.emplace("implementation_name", "NvCodec");
  return formats;
}

namespace {

std::vector<SdpVideoFormat> build_nvdec_formats(CUcontext context) {
  // The context has to be current first, because cuCtxGetDevice answers for the calling thread's
  // current context.
  zorv_nvidia::cuCtxSetCurrent(context);
  CUdevice device = 0;
  zorv_nvidia::cuCtxGetDevice(&device);
  // A driver that cannot tell the capability gets the smaller, older list.
  int major = 0;
  zorv_nvidia::cuDeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, device);
  return nvdec_formats_for_compute_major(major);
}

}  // namespace

// Every early return leaves the format list empty. The variable disables NVDEC by being set at
// all, even to 0 or to nothing. The context is taken last, so those returns have none to release.
NvidiaVideoDecoderFactory::NvidiaVideoDecoderFactory() {
  if (std::getenv("LK_DISABLE_NVDEC")) {
    livekit_ffi::log_nvdec_disabled_once();
    return;
  }
  if (!livekit_ffi::probe_nvcuvid()) {
    RTC_LOG(LS_INFO) << "NvidiaVideoDecoderFactory created without NVDEC support because the runtime library is "
                        "unavailable.";
    return;
  }
  auto& cuda = livekit_ffi::CudaContext::instance();
  if (cuda.Initialize()) {
    holds_context_ = true;
    formats_ = build_nvdec_formats(cuda.GetContext());
  } else {
    RTC_LOG(LS_ERROR) << "Failed to initialize CUDA context.";
  }
  RTC_LOG(LS_INFO) << "NvidiaVideoDecoderFactory created with " << formats_.size() << " supported formats.";
}

// Release pairs with this factory's own successful Initialize, so a factory that never got the
// context must not call it.
NvidiaVideoDecoderFactory::~NvidiaVideoDecoderFactory() {
  if (!holds_context_) return;
  RTC_LOG(LS_INFO) << "NvidiaVideoDecoderFactory destroyed; releasing CUDA context.";
  livekit_ffi::CudaContext::instance().Release();
}

std::unique_ptr<VideoDecoder> NvidiaVideoDecoderFactory::CreateVideoDecoder(const SdpVideoFormat& format) {
  for (const auto& f : formats_) {
    if (!f.IsSameCodec(format)) continue;
    if (!holds_context_) {
      if (!livekit_ffi::CudaContext::instance().Initialize()) {
        RTC_LOG(LS_ERROR) << "Failed to initialize CUDA context.";
        return nullptr;
      }
      holds_context_ = true;
    }
    if (format.name == "H264") {
      RTC_LOG(LS_INFO) << "Using NVIDIA HW decoder (NVDEC) for H264";
      return std::make_unique<NvidiaH264DecoderImpl>(livekit_ffi::CudaContext::instance().GetContext());
    }
    if (format.name == "H265" || format.name == "HEVC") {
      RTC_LOG(LS_INFO) << "Using NVIDIA HW decoder (NVDEC) for H265/HEVC";
      return std::make_unique<NvidiaH265DecoderImpl>(livekit_ffi::CudaContext::instance().GetContext());
    }
  }
  return nullptr;
}

}  // namespace webrtc

namespace livekit_ffi {

bool nvidia_decoders_built() { return true; }

// Being compiled in does not prove that the software H.264 decoder works, so one is created,
// configured for a single core and thrown away. Only if all of that succeeds are its formats
// listed and decoders of its kind created later.
VideoDecoderFactory::VideoDecoderFactory() {
  if (!webrtc::H264Decoder::IsSupported()) {
    RTC_LOG(LS_WARNING) << "Internal H264 decoder not compiled in (WEBRTC_USE_H264 off)";
  } else if (auto probe = webrtc::H264Decoder::Create(); !probe) {
    RTC_LOG(LS_WARNING) << "H264Decoder::Create() returned null";
  } else {
    webrtc::VideoDecoder::Settings settings;
    settings.set_number_of_cores(1);
    settings.set_codec_type(webrtc::kVideoCodecH264);
    if (probe->Configure(settings)) {
      internal_h264_available_ = true;
    } else {
      RTC_LOG(LS_WARNING) << "Internal H264 decoder failed to configure; FFmpeg likely lacks the H.264 codec";
    }
  }
  // Without NVIDIA decoders in the build, offering NVIDIA formats would only lose streams.
  if (nvidia_decoders_built() && nvidia_decoding_supported())
    factories_.push_back(std::make_unique<webrtc::NvidiaVideoDecoderFactory>());
  if (!internal_h264_available_)
    RTC_LOG(LS_WARNING) << "Internal H264 decoder is unavailable, not advertising its formats";
}

VideoDecoderFactory::~VideoDecoderFactory() = default;

std::vector<webrtc::SdpVideoFormat> VideoDecoderFactory::GetSupportedFormats() const {
  std::vector<webrtc::SdpVideoFormat> formats;
  for (const auto& factory : factories_)
    for (auto& f : factory->GetSupportedFormats()) formats.push_back(std::move(f));
  formats.emplace_back("VP8");
  for (auto& f : webrtc::SupportedVP9DecoderCodecs()) formats.push_back(std::move(f));
  if (internal_h264_available_)
    for (auto& f : webrtc::SupportedH264DecoderCodecs()) formats.push_back(std::move(f));
  // No AV1 decoder in this library build: AV1 is not offered for receiving.
  return formats;
}

// Reference scaling is refused at once for codecs other than VP9 and AV1. The second value, power
// efficiency, stays false for hardware formats too.
webrtc::VideoDecoderFactory::CodecSupport VideoDecoderFactory::QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                                                                 bool reference_scaling) const {
  if (reference_scaling) {
    const auto type = webrtc::PayloadStringToCodecType(format.name);
    if (type != webrtc::kVideoCodecVP9 && type != webrtc::kVideoCodecAV1) return {false, false};
  }
  bool supported = false;
  for (const auto& f : GetSupportedFormats()) supported = supported || format.IsSameCodec(f);
  return {supported, false};
}

std::unique_ptr<webrtc::VideoDecoder> VideoDecoderFactory::CreateVideoDecoder(const webrtc::SdpVideoFormat& format) {
  // The first factory that lists the codec gives the final answer: if it returns null, the
  // software decoders are not tried.
  for (const auto& factory : factories_)
    for (const auto& f : factory->GetSupportedFormats())
      if (f.IsSameCodec(format)) return factory->CreateVideoDecoder(format);
  // H.264 formats that differ only in packetization mode do not count as the same codec. A request
  // without the parameter, for example, misses a hardware format listed with 1; the copy takes
  // over that 1 and matches if the profile agrees.
  if (format.name == "H264") {
    for (const auto& factory : factories_) {
      for (const auto& f : factory->GetSupportedFormats()) {
        if (f.name != "H264") continue;
        auto copy = format;
        if (auto it = f.parameters.find("packetization-mode"); it != f.parameters.end())
          copy.parameters["packetization-mode"] = it->second;
        else
          copy.parameters.erase("packetization-mode");
        if (f.IsSameCodec(copy)) return factory->CreateVideoDecoder(copy);
      }
    }
  }
  if (format.name == "VP8") return webrtc::VP8Decoder::Create();
  if (format.name == "VP9") return webrtc::VP9Decoder::Create();
  if (format.name == "H264" && internal_h264_available_) return webrtc::H264Decoder::Create();
  RTC_LOG(LS_ERROR) << "No VideoDecoder found for " << format.name;
  return nullptr;
}

}  // namespace livekit_ffi
