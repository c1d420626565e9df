/*
 * Library callbacks end here and become calls into the engine. Each observer first converts the
 * library's result into a form the engine can own, then moves its context box into the call
 * together with that result, which leaves the observer spent after one callback. Statistics take
 * the same path as JSON text, with two keys renamed on the way.
 */
#include "livekit_ffi/sdp_observers.h"

#include <api/stats/rtc_stats_report.h>

#include "livekit_ffi/rtc_error.h"
#include "livekit_ffi/session_description.h"

namespace livekit_ffi {

// The library passes ownership through the raw pointer, so it is wrapped before anything else
// happens.
void NativeCreateSdpObserver::OnSuccess(webrtc::SessionDescriptionInterface* desc) {
  auto owned = std::make_unique<SessionDescription>(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc));
  auto ctx = std::move(ctx_);
  if (kind_ == Kind::Offer)
    pc_ffi::create_offer::on_success(on_success_, std::move(ctx), std::move(owned));
  else
    pc_ffi::create_answer::on_success(on_success_, std::move(ctx), std::move(owned));
}

void NativeCreateSdpObserver::OnFailure(webrtc::RTCError error) {
  auto record = to_rtc_error(error);
  auto ctx = std::move(ctx_);
  if (kind_ == Kind::Offer)
    pc_ffi::create_offer::on_error(on_error_, std::move(ctx), std::move(record));
  else
    pc_ffi::create_answer::on_error(on_error_, std::move(ctx), std::move(record));
}

// Runs on success as well: an OK error is converted and delivered the same way, and only the
// record tells the outcomes apart.
void NativeSetLocalSdpObserver::OnSetLocalDescriptionComplete(webrtc::RTCError error) {
  auto record = to_rtc_error(error);
  pc_ffi::set_local_description::on_complete(on_complete_, std::move(ctx_), std::move(record));
}

void NativeSetRemoteSdpObserver::OnSetRemoteDescriptionComplete(webrtc::RTCError error) {
  auto record = to_rtc_error(error);
  pc_ffi::set_remote_description::on_complete(on_complete_, std::move(ctx_), std::move(record));
}

std::string rename_stats_keys(std::string_view json) {
  std::string text(json);
  static constexpr std::pair<std::string_view, std::string_view> kRenames[] = {
      {"\"totalFreezesDuration\":", "\"totalFreezeDuration\":"},
      {"\"totalPausesDuration\":", "\"totalPauseDuration\":"},
  };
  for (const auto& [from, to] : kRenames) {
    size_t pos = 0;
    // The search resumes behind the replacement. In {"totalFreezesDuration":1.5} the match at 1
    // shrinks from 23 to 22 characters and pos becomes 23, the start of the number.
    while ((pos = text.find(from, pos)) != std::string::npos) {
      text.replace(pos, from.size(), to);
      pos += to.size();
    }
  }
  return text;
}

void NativeRtcStatsCollector::OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) {
  auto json = rename_stats_keys(report->ToJson());
  pc_ffi::get_stats::on_stats(on_stats_, std::move(ctx_), std::move(json));
}

}  // namespace livekit_ffi
