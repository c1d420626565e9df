/*
 * Puts one library connection behind the engine's API: calls go down through peer_connection_,
 * events come back up through observer_. Records are converted on the way in, and library objects
 * leave inside new wrappers, many of which also hold runtime_ or the connection. Work that
 * finishes later moves the caller's context box into a completion object, and work that finishes
 * at once returns a value or an error string. Apart from the destructor, the methods use
 * peer_connection_ without a null check, so create_peer_connection must have succeeded before any
 * other operation is called.
 */
#include "livekit_ffi/peer_connection.h"

#include <rtc_base/logging.h>

#include "livekit_ffi/config_mapping.h"
#include "livekit_ffi/data_channel.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtc_error.h"
#include "livekit_ffi/rtc_runtime.h"
#include "livekit_ffi/rtp_objects.h"
#include "livekit_ffi/sdp_observers.h"
#include "livekit_ffi/session_description.h"

namespace livekit_ffi {

namespace events = webrtc_bridge::peer_connection_factory::ffi;

// Only stores what it is given. peer_connection_ stays null until create_peer_connection fills it,
// because the library needs the address of this finished object as its observer.
PeerConnection::PeerConnection(std::shared_ptr<RtcRuntime> runtime,
                               rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory,
                               PeerConnectionObserverBox observer)
    : runtime_(std::move(runtime)), factory_(std::move(factory)), observer_(std::move(observer)) {
  RTC_LOG(LS_VERBOSE) << "PeerConnection::PeerConnection()";
}

PeerConnection::~PeerConnection() {
  RTC_LOG(LS_VERBOSE) << "PeerConnection::~PeerConnection()";
  // Receiver and transceiver wrappers may keep the library connection alive after this object;
  // closing it first means the library never calls this observer again once it is gone.
  if (peer_connection_) peer_connection_->Close();
  // The order matters: the connection's reference goes before the observer box it reported to,
  // then the factory, and last the runtime, whose network, worker and signaling threads the
  // factory was built on.
  peer_connection_ = nullptr;
  observer_.reset();
  factory_ = nullptr;
  runtime_.reset();
}

bool PeerConnection::create_peer_connection(const webrtc::PeerConnectionInterface::RTCConfiguration& config) {
  // The library keeps this plain pointer and does not own the object behind it. The object must
  // therefore stay at one address, and must close the connection before it is destroyed.
  webrtc::PeerConnectionDependencies deps(this);
  auto result = factory_->CreatePeerConnectionOrError(config, std::move(deps));
  if (!result.ok()) {
    RTC_LOG(LS_ERROR) << "Failed to create peer connection: " << result.error().message();
    // peer_connection_ is still null here, so after false the object is fit only for destruction.
    return false;
  }
  peer_connection_ = result.MoveValue();
  return true;
}

std::expected<void, std::string> PeerConnection::set_configuration(const RtcConfiguration& config) const {
  return error_returning([&] {
    // The library gets a configuration built afresh from the record, not one merged with the
    // configuration in force. To change a single field, start from configuration() and pass the
    // whole record back.
    auto error = peer_connection_->SetConfiguration(to_rtc_configuration(config));
    if (!error.ok()) throw_rtc_error(error);
  });
}

RtcConfiguration PeerConnection::configuration() const {
  return from_rtc_configuration(peer_connection_->GetConfiguration());
}

void PeerConnection::create_offer(const RtcOfferAnswerOptions& options, pc_ffi::PeerContextBox ctx,
                                  pc_ffi::OnSdpSuccess on_success, pc_ffi::OnSdpError on_error) const {
  // CreateOffer takes a raw pointer but adds its own reference, so the observer outlives this
  // function and carries ctx until one of the two callbacks has run.
  auto observer = rtc::make_ref_counted<NativeCreateSdpObserver>(NativeCreateSdpObserver::Kind::Offer, std::move(ctx),
                                                                  on_success, on_error);
  peer_connection_->CreateOffer(observer.get(), to_rtc_offer_answer_options(options));
}

void PeerConnection::create_answer(const RtcOfferAnswerOptions& options, pc_ffi::PeerContextBox ctx,
                                   pc_ffi::OnSdpSuccess on_success, pc_ffi::OnSdpError on_error) const {
  // Differs from create_offer only in the Kind and the library call. An answer needs a remote
  // offer applied first; without one the failure arrives through on_error, not from this call.
  auto observer = rtc::make_ref_counted<NativeCreateSdpObserver>(NativeCreateSdpObserver::Kind::Answer,
                                                                  std::move(ctx), on_success, on_error);
  peer_connection_->CreateAnswer(observer.get(), to_rtc_offer_answer_options(options));
}

void PeerConnection::set_local_description(std::unique_ptr<SessionDescription> desc, pc_ffi::PeerContextBox ctx,
                                           pc_ffi::OnComplete on_complete) const {
  auto observer = rtc::make_ref_counted<NativeSetLocalSdpObserver>(std::move(ctx), on_complete);
  // The library receives a clone, and the wrapper passed in is destroyed when this function
  // returns. desc must not be null.
  peer_connection_->SetLocalDescription(desc->clone_rtc(), observer);
}

void PeerConnection::set_remote_description(std::unique_ptr<SessionDescription> desc, pc_ffi::PeerContextBox ctx,
                                            pc_ffi::OnComplete on_complete) const {
  auto observer = rtc::make_ref_counted<NativeSetRemoteSdpObserver>(std::move(ctx), on_complete);
  peer_connection_->SetRemoteDescription(desc->clone_rtc(), observer);
}

void PeerConnection::add_ice_candidate(const std::shared_ptr<IceCandidate>& candidate, pc_ffi::PeerContextBox ctx,
                                       pc_ffi::OnComplete on_complete) const {
  // Whichever way the completion runs, the box leaves its holder before the engine sees it.
  auto holder = std::make_shared<pc_ffi::PeerContextBox>(std::move(ctx));
  // The library stores the completion in a std::function, which must be copyable. Capturing a
  // shared_ptr keeps the lambda copyable even when the box itself can only be moved, and all
  // copies share the one box.
  peer_connection_->AddIceCandidate(candidate->take(), [holder, on_complete](webrtc::RTCError error) {
    auto record = to_rtc_error(error);
    pc_ffi::add_ice_candidate::on_complete(on_complete, std::move(*holder), std::move(record));
  });
}

void PeerConnection::get_stats(pc_ffi::PeerContextBox ctx, pc_ffi::OnStats on_stats) const {
  // As with the SDP observers, the library's own reference keeps the collector alive after this
  // function's reference is gone.
  auto collector = rtc::make_ref_counted<NativeRtcStatsCollector>(std::move(ctx), on_stats);
  peer_connection_->GetStats(collector.get());
}

std::expected<std::shared_ptr<DataChannel>, std::string> PeerConnection::create_data_channel(
    const std::string& label, const DataChannelInit& init) const {
  return error_returning([&] {
    auto rtc_init = to_rtc_data_channel_init(init);
    // rtc_init is a local passed by address, which is enough because the library reads it only
    // during this call.
    auto result = peer_connection_->CreateDataChannelOrError(label, &rtc_init);
    if (!result.ok()) throw_rtc_error(result.error());
    return std::make_shared<DataChannel>(runtime_, result.MoveValue());
  });
}

std::expected<std::shared_ptr<RtpTransceiver>, std::string> PeerConnection::add_transceiver(
    const std::shared_ptr<MediaStreamTrack>& track, const RtpTransceiverInit& init) const {
  return error_returning([&] {
    auto result = peer_connection_->AddTransceiver(track->rtc_track_ref(), to_rtc_transceiver_init(init));
    if (!result.ok()) throw_rtc_error(result.error());
    // The wrapper gets its own reference to the library connection. This is why dropping
    // peer_connection_ in the destructor may not end the connection, and why Close() is called
    // there first.
    return std::make_shared<RtpTransceiver>(runtime_, result.MoveValue(), peer_connection_);
  });
}

std::expected<std::shared_ptr<RtpTransceiver>, std::string> PeerConnection::add_transceiver_for_media(
    MediaType media_type, const RtpTransceiverInit& init) const {
  return error_returning([&] {
    // The cast carries the number across unchanged, so MediaType must keep the same values as
    // cricket::MediaType. Renumbering either one would still compile and would ask for the wrong
    // kind.
    auto result = peer_connection_->AddTransceiver(static_cast<cricket::MediaType>(media_type),
                                                   to_rtc_transceiver_init(init));
    if (!result.ok()) throw_rtc_error(result.error());
    return std::make_shared<RtpTransceiver>(runtime_, result.MoveValue(), peer_connection_);
  });
}

// Builds new wrappers on each call, so two calls give different pointers for the same library
// transceiver. Don't compare the shared_ptrs to tell transceivers apart.
std::vector<std::shared_ptr<RtpTransceiver>> PeerConnection::get_transceivers() const {
  std::vector<std::shared_ptr<RtpTransceiver>> out;
  for (auto& transceiver : peer_connection_->GetTransceivers())
    out.push_back(std::make_shared<RtpTransceiver>(runtime_, transceiver, peer_connection_));
  return out;
}

std::expected<void, std::string> PeerConnection::remove_track(const std::shared_ptr<RtpSender>& sender) const {
  return error_returning([&] {
    // Removing a track stops the sending but leaves its transceiver in place, so
    // get_transceivers() still lists it.
    auto error = peer_connection_->RemoveTrackOrError(sender->rtc_object());
    if (!error.ok()) throw_rtc_error(error);
  });
}

namespace {
// Makes a copy that can outlive the library's description, which may be replaced by a later
// negotiation step. Null in gives null out.
std::unique_ptr<SessionDescription> copy_description(const webrtc::SessionDescriptionInterface* desc) {
  if (!desc) return nullptr;
  std::unique_ptr<webrtc::SessionDescriptionInterface> copy = desc->Clone();
  // Clone() may return null for a description type that does not implement it. The copy is then
  // made by writing the SDP text and parsing it again, with the type passed separately because the
  // text does not say whether it is an offer or an answer.
  if (!copy) {
    std::string sdp;
    desc->ToString(&sdp);
    copy = webrtc::CreateSessionDescription(desc->GetType(), sdp);
  }
  return std::make_unique<SessionDescription>(std::move(copy));
}
}  // namespace

std::unique_ptr<SessionDescription> PeerConnection::current_local_description() const {
  // The descriptions live on the signaling thread.
  return runtime_->signaling_thread()->BlockingCall(
      [&] { return copy_description(peer_connection_->current_local_description()); });
}

std::unique_ptr<SessionDescription> PeerConnection::current_remote_description() const {
  return runtime_->signaling_thread()->BlockingCall(
      [&] { return copy_description(peer_connection_->current_remote_description()); });
}

SignalingState PeerConnection::signaling_state() const {
  // The four state getters and the state events convert by number. The library's kStable is 0, for
  // example, and comes out as the SignalingState whose value is 0, so the enums must stay in step.
  return static_cast<SignalingState>(peer_connection_->signaling_state());
}

PeerConnectionState PeerConnection::connection_state() const {
  return static_cast<PeerConnectionState>(peer_connection_->peer_connection_state());
}

IceConnectionState PeerConnection::ice_connection_state() const {
  // Reads the standardized state, the one OnStandardizedIceConnectionChange reports.
  // OnIceConnectionChange forwards the library's older state, which can differ from what this
  // returns.
  return static_cast<IceConnectionState>(peer_connection_->standardized_ice_connection_state());
}

IceGatheringState PeerConnection::ice_gathering_state() const {
  return static_cast<IceGatheringState>(peer_connection_->ice_gathering_state());
}

// Keeps peer_connection_ set, so the getters can still be called on a closed connection. The
// destructor's second Close() does nothing more.
void PeerConnection::close() const { peer_connection_->Close(); }

// ---- observer events ----

void PeerConnection::OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) {
  observer_->on_signaling_change(static_cast<SignalingState>(state));
}

void PeerConnection::OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
  observer_->on_add_stream(std::make_shared<MediaStream>(runtime_, std::move(stream)));
}

// Stream removal is not passed to the box, which hears of removed media through OnRemoveTrack.
void PeerConnection::OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface>) {}

void PeerConnection::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  observer_->on_data_channel(std::make_shared<DataChannel>(runtime_, std::move(channel)));
}

void PeerConnection::OnRenegotiationNeeded() { observer_->on_renegotiation_needed(); }

// The library may signal one need for negotiation both here and through OnRenegotiationNeeded.
// Both are forwarded, so the box must be ready for two calls.
void PeerConnection::OnNegotiationNeededEvent(uint32_t event_id) { observer_->on_negotiation_needed_event(event_id); }

void PeerConnection::OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) {
  observer_->on_ice_connection_change(static_cast<IceConnectionState>(state));
}

void PeerConnection::OnStandardizedIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) {
  observer_->on_standardized_ice_connection_change(static_cast<IceConnectionState>(state));
}

void PeerConnection::OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  observer_->on_connection_change(static_cast<PeerConnectionState>(state));
}

void PeerConnection::OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) {
  observer_->on_ice_gathering_change(static_cast<IceGatheringState>(state));
}

void PeerConnection::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  // The library owns the candidate and lends it only for this call, so a new one is built from its
  // mid, line index and candidate for the engine to keep.
  auto copy = webrtc::CreateIceCandidate(candidate->sdp_mid(), candidate->sdp_mline_index(), candidate->candidate());
  observer_->on_ice_candidate(std::make_shared<IceCandidate>(std::move(copy)));
}

void PeerConnection::OnIceCandidateError(const std::string& address, int port, const std::string& url, int error_code,
                                         const std::string& error_text) {
  observer_->on_ice_candidate_error(address, port, url, error_code, error_text);
}

void PeerConnection::OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) {
  // This library reports removals as a list; each becomes one entry.
  std::vector<std::shared_ptr<Candidate>> out;
  for (const auto& candidate : candidates) out.push_back(std::make_shared<Candidate>(candidate));
  // One call carries the whole list: three removed candidates give a single event with three
  // entries.
  observer_->on_ice_candidates_removed(std::move(out));
}

void PeerConnection::OnIceConnectionReceivingChange(bool receiving) {
  observer_->on_ice_connection_receiving_change(receiving);
}

void PeerConnection::OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent& event) {
  events::CandidatePairChangeEvent out;
  out.selected_candidate_pair.local = std::make_shared<Candidate>(event.selected_candidate_pair.local_candidate());
  out.selected_candidate_pair.remote = std::make_shared<Candidate>(event.selected_candidate_pair.remote_candidate());
  out.last_data_received_ms = event.last_data_received_ms;
  out.reason = event.reason;
  out.estimated_disconnected_time_ms = event.estimated_disconnected_time_ms;
  observer_->on_ice_selected_candidate_pair_changed(std::move(out));
}

void PeerConnection::OnAddTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                                const std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>>& streams) {
  std::vector<std::shared_ptr<MediaStream>> wrapped;
  // The streams are borrowed by const reference, so each wrapper takes a reference of its own. A
  // track that belongs to no stream gives an empty list.
  for (const auto& stream : streams) wrapped.push_back(std::make_shared<MediaStream>(runtime_, stream));
  observer_->on_add_track(std::make_shared<RtpReceiver>(runtime_, std::move(receiver), peer_connection_),
                          std::move(wrapped));
}

void PeerConnection::OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
  // The library can announce the same incoming track here and in OnAddTrack, and each event
  // carries its own new wrapper.
  observer_->on_track(std::make_shared<RtpTransceiver>(runtime_, std::move(transceiver), peer_connection_));
}

void PeerConnection::OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
  // This is a new wrapper too, not the object handed out by OnAddTrack, so the receiver has to be
  // matched by something other than the wrapper's address.
  observer_->on_remove_track(std::make_shared<RtpReceiver>(runtime_, std::move(receiver), peer_connection_));
}

void PeerConnection::OnInterestingUsage(int usage_pattern) { observer_->on_interesting_usage(usage_pattern); }

}  // namespace livekit_ffi
