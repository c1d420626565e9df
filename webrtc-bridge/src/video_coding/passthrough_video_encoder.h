#pragma once
// Sends pre-encoded access units (livekit::EncodedVideoFrameBuffer) unchanged: WebRTC's
// packetizer gets the capture side's bytes as the encoded image. The encoder closes the loop to
// the capture side through the buffer: key-frame requests, rate targets, delivery for pacing, and
// it holds delta pictures back after a gap until a key frame comes.
#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_encoder.h>
#include <api/video_codecs/video_encoder_factory.h>
#include <modules/video_coding/svc/scalable_video_controller_no_layering.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "video_coding/av1_access_unit.h"

namespace livekit_ffi {

// Exact, case-sensitive; an unknown name gives the generic type.
webrtc::VideoCodecType codec_type_from_name(const std::string& name);
// Capture-side codec number to WebRTC's codec type; nullopt outside 0..4.
std::optional<webrtc::VideoCodecType> codec_type_from_number(int32_t codec);
// ZORV_ENCODED_GAPS = "off" lets pictures after a gap through.
bool passthrough_gaps_enabled();

class PassthroughVideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  PassthroughVideoEncoderFactory();
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  std::vector<webrtc::SdpVideoFormat> GetImplementations() const override { return formats_; }
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override;
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

 private:
  std::vector<webrtc::SdpVideoFormat> formats_;
};

class PassthroughVideoEncoder : public webrtc::VideoEncoder {
 public:
  explicit PassthroughVideoEncoder(webrtc::SdpVideoFormat format);

  void SetFecControllerOverride(webrtc::FecControllerOverride*) override {}
  int32_t InitEncode(const webrtc::VideoCodec* codec_settings, const Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frame_types) override;
  void SetRates(const RateControlParameters& parameters) override;
  void OnPacketLossRateUpdate(float) override {}
  void OnRttUpdate(int64_t) override {}
  void OnLossNotification(const LossNotification&) override {}
  EncoderInfo GetEncoderInfo() const override;

  webrtc::VideoCodecType codec_type() const { return codec_type_; }

 private:
  struct RateRecord {
    bool has_value = false;
    uint64_t bitrate_bps = 0;
    double framerate = 0.0;
  };

  void fill_codec_specific_info(webrtc::CodecSpecificInfo& info, bool key, int width, int height);

  const webrtc::SdpVideoFormat format_;
  const webrtc::VideoCodecType codec_type_;
  webrtc::VideoCodec codec_settings_{};
  webrtc::EncodedImageCallback* callback_ = nullptr;
  std::unique_ptr<webrtc::ScalableVideoControllerNoLayering> structure_ =
      std::make_unique<webrtc::ScalableVideoControllerNoLayering>();
  Av1Bytes av1_sequence_header_;
  std::mutex rate_mutex_;
  RateRecord rate_;
  bool rate_pending_ = false;
  uint64_t last_sequence_ = 0;
  bool holding_back_ = false;
};

}  // namespace livekit_ffi
