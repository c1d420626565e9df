/*
 * Maps encoder backend numbers to names in an SDP format parameter and uses them to steer a sender
 * to one backend. OnCurrentEncoder stores the reported format and whether it already names that
 * backend; the bitrate and resolution callbacks then go through switch_once, which returns the
 * stored format marked with the backend, or nothing. A broken encoder bypasses that guard.
 */
#include "livekit_ffi/fixed_video_encoder_selector.h"

#include <rtc_base/logging.h>

#include <array>
#include <string>

namespace livekit_ffi {
namespace {

constexpr std::array<std::string_view, 7> kBackendNames = {"auto",  "software",     "hardware",  "nvenc",
                                                            "vaapi", "videotoolbox", "preencoded"};

}  // namespace

std::string_view video_encoder_backend_name(uint32_t backend) {
  return backend < kBackendNames.size() ? kBackendNames[backend] : std::string_view();
}

std::optional<uint32_t> video_encoder_backend_of(const webrtc::SdpVideoFormat& format) {
  auto it = format.parameters.find(std::string(kVideoEncoderBackendParameter));
  if (it == format.parameters.end()) return std::nullopt;
  for (uint32_t backend = 1; backend < kBackendNames.size(); ++backend)
    if (it->second == kBackendNames[backend]) return backend;
  return std::nullopt;
}

FixedVideoEncoderSelector::FixedVideoEncoderSelector(uint32_t backend) : backend_(backend) {}

void FixedVideoEncoderSelector::OnCurrentEncoder(const webrtc::SdpVideoFormat& format) {
  current_ = format;
  // A format that names no backend gives nullopt, which differs from any number, so the next
  // bitrate or resolution callback asks for the switch.
  on_backend_ = video_encoder_backend_of(format) == backend_;
}

absl::optional<webrtc::SdpVideoFormat> FixedVideoEncoderSelector::OnAvailableBitrate(const webrtc::DataRate&) {
  return switch_once();
}

absl::optional<webrtc::SdpVideoFormat> FixedVideoEncoderSelector::OnResolutionChange(
    const webrtc::RenderResolution&) {
  return switch_once();
}

absl::optional<webrtc::SdpVideoFormat> FixedVideoEncoderSelector::OnEncoderBroken() {
  // Asked again even when the broken encoder already ran on the pinned backend: the factory may
  // make a working one of the same kind.
  if (!current_) return absl::nullopt;
  // Keeps the bitrate and resolution callbacks from asking again before the next encoder is
  // reported.
  on_backend_ = true;
  return pinned(*current_);
}

absl::optional<webrtc::SdpVideoFormat> FixedVideoEncoderSelector::switch_once() {
  // The flag means "already there or already asked". Before the first report there is no format to
  // mark, and the flag stays clear so the request is not used up.
  if (on_backend_ || !current_) return absl::nullopt;
  on_backend_ = true;
  return pinned(*current_);
}

webrtc::SdpVideoFormat FixedVideoEncoderSelector::pinned(webrtc::SdpVideoFormat format) const {
  // Changes the by-value copy, so current_ keeps the parameters as reported. Backend 3 writes
  // "nvenc" over any earlier value.
  format.parameters[std::string(kVideoEncoderBackendParameter)] = std::string(video_encoder_backend_name(backend_));
  RTC_LOG(LS_INFO) << "Asking for the " << video_encoder_backend_name(backend_) << " encoder backend for "
                   << format.name;
  return format;
}

}  // namespace livekit_ffi
