#pragma once
// The one video decoder factory of the program: NVIDIA hardware decoders first (when the machine
// has a usable driver), then the library's software decoders.
#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_decoder.h>
#include <api/video_codecs/video_decoder_factory.h>

#include <memory>
#include <vector>

namespace webrtc {

// NVIDIA's H.264/H.265 formats for the machine's card; empty when NVDEC cannot be used.
class NvidiaVideoDecoderFactory : public VideoDecoderFactory {
 public:
  NvidiaVideoDecoderFactory();
  ~NvidiaVideoDecoderFactory() override;
  std::vector<SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  std::unique_ptr<VideoDecoder> CreateVideoDecoder(const SdpVideoFormat& format) override;

 private:
  std::vector<SdpVideoFormat> formats_;
  bool holds_context_ = false;
};

// The formats for a device of the given compute capability major number.
std::vector<SdpVideoFormat> nvdec_formats_for_compute_major(int major);

}  // namespace webrtc

namespace livekit_ffi {

// Whether this build has NVIDIA decoders to hand out; the NVIDIA factory is consulted only then.
bool nvidia_decoders_built();

class VideoDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  VideoDecoderFactory();
  ~VideoDecoderFactory() override;
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format, bool reference_scaling) const override;
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;

  bool internal_h264_available() const { return internal_h264_available_; }
  size_t hardware_factories() const { return factories_.size(); }

 private:
  std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>> factories_;
  bool internal_h264_available_ = false;
};

}  // namespace livekit_ffi
