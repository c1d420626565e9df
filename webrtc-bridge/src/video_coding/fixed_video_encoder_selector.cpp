/*
 * Answers the library's encoder callbacks with a switch to the pinned backend. OnCurrentEncoder()
 * records the format and whether its tag names that backend; until a format is known no switch can
 * be requested. Bitrate and resolution callbacks merely serve as occasions to ask, while a broken
 * encoder is handled separately with a limit on repeats.
 */
#include "video_coding/fixed_video_encoder_selector.h"

#include <rtc_base/logging.h>

#include "video_coding/selector_swaps.h"

namespace livekit_ffi {

FixedVideoEncoderSelector::FixedVideoEncoderSelector(uint32_t backend, const void* sender)
    : backend_(backend), sender_(sender) {
  ++live_;
}

FixedVideoEncoderSelector::~FixedVideoEncoderSelector() { --live_; }

void FixedVideoEncoderSelector::destroy(void* selector) {
  auto* s = static_cast<FixedVideoEncoderSelector*>(selector);
  s->~FixedVideoEncoderSelector();
  ::operator delete(s);
}

// A destroying delete must run the destructor and free the memory itself, which destroy() does.
// When the swap code accepts the object, it also receives destroy() as the means to finish the job
// later.
void FixedVideoEncoderSelector::operator delete(FixedVideoEncoderSelector* selector, std::destroying_delete_t) {
  if (selector->sender_ && keep_during_selector_swap(selector->sender_, selector, &destroy)) {
    RTC_LOG(LS_INFO) << "Keeping the replaced encoder selector until its sender's switch has returned";
    return;
  }
  destroy(selector);
}

webrtc::SdpVideoFormat FixedVideoEncoderSelector::tagged() const {
  return tag_backend_parameter(*current_, static_cast<VideoEncoderBackend>(backend_));
}

void FixedVideoEncoderSelector::OnCurrentEncoder(const webrtc::SdpVideoFormat& format) {
  current_ = format;
  const auto backend = parse_video_encoder_backend(format);
  on_backend_ = backend && static_cast<uint32_t>(*backend) == backend_;
}

absl::optional<webrtc::SdpVideoFormat> FixedVideoEncoderSelector::switch_once() {
  if (on_backend_ || !current_) return absl::nullopt;
  // Set before the switch has happened, so the following callbacks stay quiet. Only an
  // OnCurrentEncoder() report of another backend makes it ask again.
  on_backend_ = true;
  RTC_LOG(LS_INFO) << "Asking for the " << video_encoder_backend_name(static_cast<int32_t>(backend_))
                   << " encoder backend for " << current_->name;
  return tagged();
}

absl::optional<webrtc::SdpVideoFormat> FixedVideoEncoderSelector::OnAvailableBitrate(const webrtc::DataRate&) {
  return switch_once();
}

absl::optional<webrtc::SdpVideoFormat> FixedVideoEncoderSelector::OnResolutionChange(
    const webrtc::RenderResolution&) {
  return switch_once();
}

// Asks even when already on the backend. With reports at 0, 2 and 4 seconds answered, one at 6
// seconds gets no format and is not recorded; at 10.5 seconds the first has expired and the switch
// is requested again.
absl::optional<webrtc::SdpVideoFormat> FixedVideoEncoderSelector::OnEncoderBroken() {
  if (!current_) return absl::nullopt;
  const auto now = std::chrono::steady_clock::now();
  while (!broken_.empty() && now - broken_.front() > kBrokenWindow) broken_.pop_front();
  if (static_cast<int>(broken_.size()) >= kMaxBrokenSwitches) {
    RTC_LOG(LS_WARNING) << "The " << video_encoder_backend_name(static_cast<int32_t>(backend_))
                        << " encoder keeps breaking; leaving the choice to the library";
    return absl::nullopt;
  }
  broken_.push_back(now);
  on_backend_ = true;
  return tagged();
}

}  // namespace livekit_ffi
