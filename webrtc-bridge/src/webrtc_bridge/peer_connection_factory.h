#pragma once
// Engine side of the peer connection events (module webrtc_bridge::peer_connection_factory::ffi).
// The library calls these on its signaling thread, one event at a time per connection.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "livekit_ffi/records.h"

namespace livekit_ffi {
class Candidate;
class DataChannel;
class IceCandidate;
class MediaStream;
class RtpReceiver;
class RtpTransceiver;
}  // namespace livekit_ffi

namespace webrtc_bridge::peer_connection_factory::ffi {

struct CandidatePair {
  std::shared_ptr<livekit_ffi::Candidate> local;
  std::shared_ptr<livekit_ffi::Candidate> remote;
};

struct CandidatePairChangeEvent {
  CandidatePair selected_candidate_pair;
  int64_t last_data_received_ms = 0;
  std::string reason;
  int64_t estimated_disconnected_time_ms = 0;
};

// What the engine implements; every event has a default that ignores it.
class PeerConnectionObserver {
 public:
  virtual ~PeerConnectionObserver() = default;
  virtual void on_signaling_change(livekit_ffi::SignalingState) {}
  virtual void on_add_stream(std::shared_ptr<livekit_ffi::MediaStream>) {}
  virtual void on_data_channel(std::shared_ptr<livekit_ffi::DataChannel>) {}
  virtual void on_renegotiation_needed() {}
  virtual void on_negotiation_needed_event(uint32_t /*event_id*/) {}
  virtual void on_ice_connection_change(livekit_ffi::IceConnectionState) {}
  virtual void on_standardized_ice_connection_change(livekit_ffi::IceConnectionState) {}
  virtual void on_connection_change(livekit_ffi::PeerConnectionState) {}
  virtual void on_ice_gathering_change(livekit_ffi::IceGatheringState) {}
  virtual void on_ice_candidate(std::shared_ptr<livekit_ffi::IceCandidate>) {}
  virtual void on_ice_candidate_error(std::string /*address*/, int32_t /*port*/, std::string /*url*/,
                                      int32_t /*error_code*/, std::string /*error_text*/) {}
  virtual void on_ice_candidates_removed(std::vector<std::shared_ptr<livekit_ffi::Candidate>>) {}
  virtual void on_ice_connection_receiving_change(bool /*receiving*/) {}
  virtual void on_ice_selected_candidate_pair_changed(CandidatePairChangeEvent) {}
  virtual void on_add_track(std::shared_ptr<livekit_ffi::RtpReceiver>,
                            std::vector<std::shared_ptr<livekit_ffi::MediaStream>>) {}
  virtual void on_track(std::shared_ptr<livekit_ffi::RtpTransceiver>) {}
  virtual void on_remove_track(std::shared_ptr<livekit_ffi::RtpReceiver>) {}
  virtual void on_interesting_usage(int32_t /*usage_pattern*/) {}
};

// The box the library holds for one peer connection: one reference of the engine's observer.
// Each entry runs under the guard labelled with its event; destroying the box releases the
// reference under the drop guard.
class PeerConnectionObserverWrapper {
 public:
  explicit PeerConnectionObserverWrapper(std::shared_ptr<PeerConnectionObserver> observer)
      : observer_(std::move(observer)) {}
  ~PeerConnectionObserverWrapper();
  PeerConnectionObserverWrapper(const PeerConnectionObserverWrapper&) = delete;
  PeerConnectionObserverWrapper& operator=(const PeerConnectionObserverWrapper&) = delete;

  void on_signaling_change(livekit_ffi::SignalingState state);
  void on_add_stream(std::shared_ptr<livekit_ffi::MediaStream> stream);
  void on_data_channel(std::shared_ptr<livekit_ffi::DataChannel> channel);
  void on_renegotiation_needed();
  void on_negotiation_needed_event(uint32_t event_id);
  void on_ice_connection_change(livekit_ffi::IceConnectionState state);
  void on_standardized_ice_connection_change(livekit_ffi::IceConnectionState state);
  void on_connection_change(livekit_ffi::PeerConnectionState state);
  void on_ice_gathering_change(livekit_ffi::IceGatheringState state);
  void on_ice_candidate(std::shared_ptr<livekit_ffi::IceCandidate> candidate);
  void on_ice_candidate_error(std::string address, int32_t port, std::string url, int32_t error_code,
                              std::string error_text);
  void on_ice_candidates_removed(std::vector<std::shared_ptr<livekit_ffi::Candidate>> candidates);
  void on_ice_connection_receiving_change(bool receiving);
  void on_ice_selected_candidate_pair_changed(CandidatePairChangeEvent event);
  void on_add_track(std::shared_ptr<livekit_ffi::RtpReceiver> receiver,
                    std::vector<std::shared_ptr<livekit_ffi::MediaStream>> streams);
  void on_track(std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver);
  void on_remove_track(std::shared_ptr<livekit_ffi::RtpReceiver> receiver);
  void on_interesting_usage(int32_t usage_pattern);

 private:
  std::shared_ptr<PeerConnectionObserver> observer_;
};

}  // namespace webrtc_bridge::peer_connection_factory::ffi
