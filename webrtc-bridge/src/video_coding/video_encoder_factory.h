#pragma once
// The one video encoder factory of the program: the library's software encoders, and factories
// registered under a backend kind (here only the pass-through one, "preencoded"). A format may
// carry "x-livekit-video-encoder-backend" to pin a backend; it is read and removed here.
#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_encoder.h>
#include <api/video_codecs/video_encoder_factory.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace livekit_ffi {

enum class VideoEncoderBackend : int32_t {
  kAuto = 0,
  kSoftware = 1,
  kHardware = 2,
  kNvenc = 3,
  kVaapi = 4,
  kVideoToolbox = 5,
  kPreencoded = 6,
};

inline constexpr const char* kVideoEncoderBackendParameter = "x-livekit-video-encoder-backend";

std::string video_encoder_backend_name(int32_t backend);
std::optional<VideoEncoderBackend> parse_video_encoder_backend(const webrtc::SdpVideoFormat& format);
webrtc::SdpVideoFormat strip_backend_parameter(const webrtc::SdpVideoFormat& format);
webrtc::SdpVideoFormat tag_backend_parameter(const webrtc::SdpVideoFormat& format, VideoEncoderBackend backend);
bool is_h265_name(const std::string& name);
bool same_codec_name(const std::string& a, const std::string& b);
// The closest format of `formats` to `wanted`: same name (any case), the same codec preferred.
std::optional<webrtc::SdpVideoFormat> fuzzy_match_video_format(const std::vector<webrtc::SdpVideoFormat>& formats,
                                                               const webrtc::SdpVideoFormat& wanted);

// The backends this build offers: auto, software, preencoded.
std::vector<uint32_t> available_video_encoder_backends();

// Drops pre-encoded access units that reach a real encoder (while the sender switches backends).
class EncodedFrameGuardEncoder : public webrtc::VideoEncoder {
 public:
  explicit EncodedFrameGuardEncoder(std::unique_ptr<webrtc::VideoEncoder> inner);
  ~EncodedFrameGuardEncoder() override;

  void SetFecControllerOverride(webrtc::FecControllerOverride* fec_controller_override) override;
  int32_t InitEncode(const webrtc::VideoCodec* codec_settings, const Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frame_types) override;
  void SetRates(const RateControlParameters& parameters) override;
  void OnPacketLossRateUpdate(float packet_loss_rate) override;
  void OnRttUpdate(int64_t rtt_ms) override;
  void OnLossNotification(const LossNotification& loss_notification) override;
  EncoderInfo GetEncoderInfo() const override;

  webrtc::VideoEncoder* inner() const { return inner_.get(); }

 private:
  class CaptureTimeRecorder;
  std::unique_ptr<webrtc::VideoEncoder> inner_;
  std::unique_ptr<CaptureTimeRecorder> recorder_;
};

class VideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  class InternalFactory : public webrtc::VideoEncoderFactory {
   public:
    InternalFactory();
    ~InternalFactory() override;
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
    std::vector<webrtc::SdpVideoFormat> GetImplementations() const override;
    CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                   absl::optional<std::string> scalability_mode) const override;
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

   private:
    std::vector<std::pair<VideoEncoderBackend, std::unique_ptr<webrtc::VideoEncoderFactory>>> factories_;
  };

  VideoEncoderFactory();
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::vector<webrtc::SdpVideoFormat> GetImplementations() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override;
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

 private:
  std::unique_ptr<InternalFactory> internal_;
};

}  // namespace livekit_ffi
