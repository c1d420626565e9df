/*
 * Relays peer connection events to one shared observer. Each method makes a single call to the
 * observer's method of the same name, inside ffi_entry, so an exception ends the process rather
 * than unwinding into the caller. Handles, strings and lists are moved onward, and the wrapper
 * keeps no state besides its observer reference, which must be non-null whenever an event arrives.
 */
#include "webrtc_bridge/peer_connection_factory.h"

#include "webrtc_bridge/ffi_guard.h"

namespace webrtc_bridge::peer_connection_factory::ffi {

// Prefix of every label below. An exception in on_track, for example, is reported as "panic in ffi
// function webrtc_bridge::peer_connection_factory::ffi::PeerConnectionObserverWrapper::on_track,
// aborting.". The method part is typed by hand, so renaming a method means changing its label too.
#define ZORV_PCF_WRAPPER "webrtc_bridge::peer_connection_factory::ffi::PeerConnectionObserverWrapper"

// Dropping the reference explicitly runs the observer's destructor, if this was the last owner,
// under the drop label; implicit member destruction would happen after the guard has ended.
PeerConnectionObserverWrapper::~PeerConnectionObserverWrapper() {
  ffi_entry("<" ZORV_PCF_WRAPPER " as Drop>::drop", [&] { observer_.reset(); });
}

void PeerConnectionObserverWrapper::on_signaling_change(livekit_ffi::SignalingState state) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_signaling_change", [&] { observer_->on_signaling_change(state); });
}

// The stream is moved because the wrapper has no use for its reference after the call; the same
// holds for the other shared handles below.
void PeerConnectionObserverWrapper::on_add_stream(std::shared_ptr<livekit_ffi::MediaStream> stream) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_add_stream", [&] { observer_->on_add_stream(std::move(stream)); });
}

void PeerConnectionObserverWrapper::on_data_channel(std::shared_ptr<livekit_ffi::DataChannel> channel) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_data_channel", [&] { observer_->on_data_channel(std::move(channel)); });
}

void PeerConnectionObserverWrapper::on_renegotiation_needed() {
  ffi_entry(ZORV_PCF_WRAPPER "::on_renegotiation_needed", [&] { observer_->on_renegotiation_needed(); });
}

void PeerConnectionObserverWrapper::on_negotiation_needed_event(uint32_t event_id) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_negotiation_needed_event", [&] { observer_->on_negotiation_needed_event(event_id); });
}

void PeerConnectionObserverWrapper::on_ice_connection_change(livekit_ffi::IceConnectionState state) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_ice_connection_change", [&] { observer_->on_ice_connection_change(state); });
}

// Takes the same state type as on_ice_connection_change, so the compiler would not notice the two
// being crossed; keep each one calling its own namesake.
void PeerConnectionObserverWrapper::on_standardized_ice_connection_change(livekit_ffi::IceConnectionState state) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_standardized_ice_connection_change", [&] { observer_->on_standardized_ice_connection_change(state); });
}

void PeerConnectionObserverWrapper::on_connection_change(livekit_ffi::PeerConnectionState state) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_connection_change", [&] { observer_->on_connection_change(state); });
}

void PeerConnectionObserverWrapper::on_ice_gathering_change(livekit_ffi::IceGatheringState state) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_ice_gathering_change", [&] { observer_->on_ice_gathering_change(state); });
}

void PeerConnectionObserverWrapper::on_ice_candidate(std::shared_ptr<livekit_ffi::IceCandidate> candidate) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_ice_candidate", [&] { observer_->on_ice_candidate(std::move(candidate)); });
}

// The three strings share a type, as do port and error_code, so a swapped pair would still
// compile; the order here must match the observer's.
void PeerConnectionObserverWrapper::on_ice_candidate_error(std::string address, int32_t port, std::string url, int32_t error_code,
                                                           std::string error_text) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_ice_candidate_error", [&] { observer_->on_ice_candidate_error(std::move(address), port, std::move(url), error_code, std::move(error_text)); });
}

// Moving the vector lets its storage be taken over, where a copy would add a reference to every
// candidate in it.
void PeerConnectionObserverWrapper::on_ice_candidates_removed(std::vector<std::shared_ptr<livekit_ffi::Candidate>> candidates) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_ice_candidates_removed", [&] { observer_->on_ice_candidates_removed(std::move(candidates)); });
}

void PeerConnectionObserverWrapper::on_ice_connection_receiving_change(bool receiving) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_ice_connection_receiving_change", [&] { observer_->on_ice_connection_receiving_change(receiving); });
}

void PeerConnectionObserverWrapper::on_ice_selected_candidate_pair_changed(CandidatePairChangeEvent event) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_ice_selected_candidate_pair_changed", [&] { observer_->on_ice_selected_candidate_pair_changed(std::move(event)); });
}

// Both moves sit in one call, which is fine in any evaluation order because they empty two
// separate objects.
void PeerConnectionObserverWrapper::on_add_track(std::shared_ptr<livekit_ffi::RtpReceiver> receiver,
                                                 std::vector<std::shared_ptr<livekit_ffi::MediaStream>> streams) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_add_track", [&] { observer_->on_add_track(std::move(receiver), std::move(streams)); });
}

void PeerConnectionObserverWrapper::on_track(std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_track", [&] { observer_->on_track(std::move(transceiver)); });
}

void PeerConnectionObserverWrapper::on_remove_track(std::shared_ptr<livekit_ffi::RtpReceiver> receiver) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_remove_track", [&] { observer_->on_remove_track(std::move(receiver)); });
}

// The pattern is passed through as a plain integer, without being interpreted or checked here.
void PeerConnectionObserverWrapper::on_interesting_usage(int32_t usage_pattern) {
  ffi_entry(ZORV_PCF_WRAPPER "::on_interesting_usage", [&] { observer_->on_interesting_usage(usage_pattern); });
}

}  // namespace webrtc_bridge::peer_connection_factory::ffi
