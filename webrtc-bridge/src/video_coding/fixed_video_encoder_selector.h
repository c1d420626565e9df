#pragma once
// Keeps a video sender on one encoder backend: whenever the library reports an encoder that is
// not on the pinned backend, it asks once to switch to the same format tagged with the backend's
// name ("x-livekit-video-encoder-backend"), which the encoder factory honours.
//
// The sender installs it with RtpSenderInterface::SetEncoderSelector (backend 0 removes it). The
// library deletes the one it replaces while that one's encoder may still call it, so deleting one
// made for a sender goes through selector_swaps.h, which keeps it while the sender is being given
// another.
#include <api/video_codecs/video_encoder_factory.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>

#include "video_coding/video_encoder_factory.h"

namespace livekit_ffi {

class FixedVideoEncoderSelector final : public webrtc::VideoEncoderFactory::EncoderSelectorInterface {
 public:
  // An encoder that keeps breaking on the pinned backend is not asked for again and again: after
  // this many broken reports within the window the library is left to its own fallback.
  static constexpr int kMaxBrokenSwitches = 3;
  static constexpr std::chrono::seconds kBrokenWindow{10};

  // `sender` is the library sender it is made for (only a key); without one a delete destroys it
  // at once.
  explicit FixedVideoEncoderSelector(uint32_t backend, const void* sender = nullptr);
  ~FixedVideoEncoderSelector() override;
  FixedVideoEncoderSelector(const FixedVideoEncoderSelector&) = delete;
  FixedVideoEncoderSelector& operator=(const FixedVideoEncoderSelector&) = delete;

  // The library's delete through the base's virtual destructor lands here, before any
  // destructor has run, and the destruction may be put off until the sender's swap has returned.
  static void operator delete(FixedVideoEncoderSelector* selector, std::destroying_delete_t);

  // How many exist in the process, a kept one included until it is destroyed.
  static int live() { return live_.load(); }

  void OnCurrentEncoder(const webrtc::SdpVideoFormat& format) override;
  absl::optional<webrtc::SdpVideoFormat> OnAvailableBitrate(const webrtc::DataRate& rate) override;
  absl::optional<webrtc::SdpVideoFormat> OnResolutionChange(const webrtc::RenderResolution& resolution) override;
  absl::optional<webrtc::SdpVideoFormat> OnEncoderBroken() override;

 private:
  absl::optional<webrtc::SdpVideoFormat> switch_once();
  webrtc::SdpVideoFormat tagged() const;

  static void destroy(void* selector);
  static inline std::atomic<int> live_{0};

  const uint32_t backend_;
  const void* const sender_;
  bool on_backend_ = false;
  std::optional<webrtc::SdpVideoFormat> current_;
  std::deque<std::chrono::steady_clock::time_point> broken_;
};

}  // namespace livekit_ffi
