#pragma once
// One library peer connection and the engine's observer box. It is the connection's observer and
// forwards the events to the box on the signaling thread; its operations may be called from any
// engine thread (the library marshals them).
#include <api/peer_connection_interface.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "livekit_ffi/records.h"
#include "webrtc_bridge/peer_connection.h"
#include "webrtc_bridge/peer_connection_factory.h"

namespace livekit_ffi {

class RtcRuntime;
class DataChannel;
class IceCandidate;
class MediaStreamTrack;
class RtpSender;
class RtpTransceiver;
class SessionDescription;

namespace pc_ffi = webrtc_bridge::peer_connection::ffi;
using PeerConnectionObserverBox =
    std::unique_ptr<webrtc_bridge::peer_connection_factory::ffi::PeerConnectionObserverWrapper>;

class PeerConnection final : public webrtc::PeerConnectionObserver {
 public:
  PeerConnection(std::shared_ptr<RtcRuntime> runtime,
                 rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory, PeerConnectionObserverBox observer);
  ~PeerConnection() override;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Made by the factory before the object is shared; false (and a log line) when the library
  // refuses the configuration.
  bool create_peer_connection(const webrtc::PeerConnectionInterface::RTCConfiguration& config);

  std::expected<void, std::string> set_configuration(const RtcConfiguration& config) const;
  // The configuration in force (the fields RtcConfiguration names).
  RtcConfiguration configuration() const;

  void create_offer(const RtcOfferAnswerOptions& options, pc_ffi::PeerContextBox ctx, pc_ffi::OnSdpSuccess on_success,
                    pc_ffi::OnSdpError on_error) const;
  void create_answer(const RtcOfferAnswerOptions& options, pc_ffi::PeerContextBox ctx,
                     pc_ffi::OnSdpSuccess on_success, pc_ffi::OnSdpError on_error) const;
  // Both consume the description; the outcome arrives only through on_complete.
  void set_local_description(std::unique_ptr<SessionDescription> desc, pc_ffi::PeerContextBox ctx,
                             pc_ffi::OnComplete on_complete) const;
  void set_remote_description(std::unique_ptr<SessionDescription> desc, pc_ffi::PeerContextBox ctx,
                              pc_ffi::OnComplete on_complete) const;
  // Takes the candidate out of `candidate`, which is empty afterwards.
  void add_ice_candidate(const std::shared_ptr<IceCandidate>& candidate, pc_ffi::PeerContextBox ctx,
                         pc_ffi::OnComplete on_complete) const;
  // The whole connection's statistics as JSON, delivered once on the signaling thread.
  void get_stats(pc_ffi::PeerContextBox ctx, pc_ffi::OnStats on_stats) const;

  std::expected<std::shared_ptr<DataChannel>, std::string> create_data_channel(const std::string& label,
                                                                               const DataChannelInit& init) const;
  std::expected<std::shared_ptr<RtpTransceiver>, std::string> add_transceiver(
      const std::shared_ptr<MediaStreamTrack>& track, const RtpTransceiverInit& init) const;
  std::expected<std::shared_ptr<RtpTransceiver>, std::string> add_transceiver_for_media(
      MediaType media_type, const RtpTransceiverInit& init) const;
  std::vector<std::shared_ptr<RtpTransceiver>> get_transceivers() const;
  std::expected<void, std::string> remove_track(const std::shared_ptr<RtpSender>& sender) const;

  std::unique_ptr<SessionDescription> current_local_description() const;   // null when none
  std::unique_ptr<SessionDescription> current_remote_description() const;  // null when none
  SignalingState signaling_state() const;
  PeerConnectionState connection_state() const;
  IceConnectionState ice_connection_state() const;
  IceGatheringState ice_gathering_state() const;
  void close() const;

  // webrtc::PeerConnectionObserver, on the signaling thread.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override;
  void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;
  void OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
  void OnRenegotiationNeeded() override;
  void OnNegotiationNeededEvent(uint32_t event_id) override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override;
  void OnStandardizedIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override;
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceCandidateError(const std::string& address, int port, const std::string& url, int error_code,
                           const std::string& error_text) override;
  void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) override;
  void OnIceConnectionReceivingChange(bool receiving) override;
  void OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent& event) override;
  void OnAddTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                  const std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>>& streams) override;
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override;
  void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override;
  void OnInterestingUsage(int usage_pattern) override;

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  PeerConnectionObserverBox observer_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peer_connection_;
};

}  // namespace livekit_ffi
