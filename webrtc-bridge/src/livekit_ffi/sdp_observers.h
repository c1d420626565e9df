#pragma once
// The library observers that carry one SDP operation's (or one statistics request's) result back
// to the engine. Each holds the operation's context box and hands it over exactly once; an
// observer the library drops without calling it drops the box instead.
#include <api/jsep.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <api/stats/rtc_stats_collector_callback.h>

#include <string>
#include <string_view>

#include "webrtc_bridge/peer_connection.h"

namespace livekit_ffi {

namespace pc_ffi = webrtc_bridge::peer_connection::ffi;

class NativeCreateSdpObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  enum class Kind { Offer, Answer };
  NativeCreateSdpObserver(Kind kind, pc_ffi::PeerContextBox ctx, pc_ffi::OnSdpSuccess on_success,
                          pc_ffi::OnSdpError on_error)
      : kind_(kind), ctx_(std::move(ctx)), on_success_(on_success), on_error_(on_error) {}

  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override;
  void OnFailure(webrtc::RTCError error) override;

 private:
  Kind kind_;
  pc_ffi::PeerContextBox ctx_;
  pc_ffi::OnSdpSuccess on_success_;
  pc_ffi::OnSdpError on_error_;
};

class NativeSetLocalSdpObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  NativeSetLocalSdpObserver(pc_ffi::PeerContextBox ctx, pc_ffi::OnComplete on_complete)
      : ctx_(std::move(ctx)), on_complete_(on_complete) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override;

 private:
  pc_ffi::PeerContextBox ctx_;
  pc_ffi::OnComplete on_complete_;
};

class NativeSetRemoteSdpObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  NativeSetRemoteSdpObserver(pc_ffi::PeerContextBox ctx, pc_ffi::OnComplete on_complete)
      : ctx_(std::move(ctx)), on_complete_(on_complete) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override;

 private:
  pc_ffi::PeerContextBox ctx_;
  pc_ffi::OnComplete on_complete_;
};

// Rewrites the keys "totalFreezesDuration" and "totalPausesDuration" (quoted, followed directly
// by a colon) to the names the engine's reader knows; nothing else changes.
std::string rename_stats_keys(std::string_view json);

class NativeRtcStatsCollector : public webrtc::RTCStatsCollectorCallback {
 public:
  NativeRtcStatsCollector(pc_ffi::PeerContextBox ctx, pc_ffi::OnStats on_stats)
      : ctx_(std::move(ctx)), on_stats_(on_stats) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override;

 private:
  pc_ffi::PeerContextBox ctx_;
  pc_ffi::OnStats on_stats_;
};

}  // namespace livekit_ffi
