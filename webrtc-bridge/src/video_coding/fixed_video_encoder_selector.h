#pragma once
// Keeps a video sender on one encoder backend: whenever the library reports an encoder that is
// not on the pinned backend, it asks once to switch to the same format tagged with the backend's
// name ("x-livekit-video-encoder-backend"), which the encoder factory honours.
//
// The sender installs it with RtpSenderInterface::SetEncoderSelector (backend 0 removes it).
#include <api/video_codecs/video_encoder_factory.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "video_coding/video_encoder_factory.h"

namespace livekit_ffi {

class FixedVideoEncoderSelector : public webrtc::VideoEncoderFactory::EncoderSelectorInterface {
 public:
  // An encoder that keeps breaking on the pinned backend is not asked for again and again: after
  // this many broken reports within the window the library is left to its own fallback.
  static constexpr int kMaxBrokenSwitches = 3;
  static constexpr std::chrono::seconds kBrokenWindow{10};

  explicit FixedVideoEncoderSelector(uint32_t backend);

  void OnCurrentEncoder(const webrtc::SdpVideoFormat& format) override;
  absl::optional<webrtc::SdpVideoFormat> OnAvailableBitrate(const webrtc::DataRate& rate) override;
  absl::optional<webrtc::SdpVideoFormat> OnResolutionChange(const webrtc::RenderResolution& resolution) override;
  absl::optional<webrtc::SdpVideoFormat> OnEncoderBroken() override;

 private:
  absl::optional<webrtc::SdpVideoFormat> switch_once();
  webrtc::SdpVideoFormat tagged() const;

  const uint32_t backend_;
  bool on_backend_ = false;
  std::optional<webrtc::SdpVideoFormat> current_;
  std::deque<std::chrono::steady_clock::time_point> broken_;
};

}  // namespace livekit_ffi
