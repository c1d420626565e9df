#pragma once
// Keeps a video sender on one encoder backend. The backend travels in the SDP format parameter
// "x-livekit-video-encoder-backend", which the video encoder factory reads when it makes the next
// encoder; the selector asks the library for a switch at most once per reported encoder.
#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_encoder_factory.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace livekit_ffi {

inline constexpr std::string_view kVideoEncoderBackendParameter = "x-livekit-video-encoder-backend";

// 0 "auto", 1 "software", 2 "hardware", 3 "nvenc", 4 "vaapi", 5 "videotoolbox", 6 "preencoded";
// empty for any other value.
std::string_view video_encoder_backend_name(uint32_t backend);

// The backend a format names: one of "software" ... "preencoded" exactly, byte for byte. A
// missing parameter, "auto" or any other text names none.
std::optional<uint32_t> video_encoder_backend_of(const webrtc::SdpVideoFormat& format);

class FixedVideoEncoderSelector final : public webrtc::VideoEncoderFactory::EncoderSelectorInterface {
 public:
  // `backend` is 1 to 6.
  explicit FixedVideoEncoderSelector(uint32_t backend);

  void OnCurrentEncoder(const webrtc::SdpVideoFormat& format) override;
  absl::optional<webrtc::SdpVideoFormat> OnAvailableBitrate(const webrtc::DataRate& rate) override;
  absl::optional<webrtc::SdpVideoFormat> OnResolutionChange(const webrtc::RenderResolution& resolution) override;
  absl::optional<webrtc::SdpVideoFormat> OnEncoderBroken() override;

  uint32_t backend() const { return backend_; }

 private:
  absl::optional<webrtc::SdpVideoFormat> switch_once();
  webrtc::SdpVideoFormat pinned(webrtc::SdpVideoFormat format) const;

  uint32_t backend_;
  bool on_backend_ = false;
  std::optional<webrtc::SdpVideoFormat> current_;
};

}  // namespace livekit_ffi
