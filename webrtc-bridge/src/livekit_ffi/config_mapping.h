#pragma once
// The engine's records mapped to the library's configuration and option types. Fields the
// records do not name keep the library's defaults.
#include <api/data_channel_interface.h>
#include <api/peer_connection_interface.h>
#include <api/rtp_transceiver_interface.h>

#include "livekit_ffi/records.h"

namespace livekit_ffi {

webrtc::PeerConnectionInterface::RTCConfiguration to_rtc_configuration(const RtcConfiguration& config);
RtcConfiguration from_rtc_configuration(const webrtc::PeerConnectionInterface::RTCConfiguration& config);
webrtc::PeerConnectionInterface::RTCOfferAnswerOptions to_rtc_offer_answer_options(const RtcOfferAnswerOptions& o);
webrtc::DataChannelInit to_rtc_data_channel_init(const DataChannelInit& init);
webrtc::RtpTransceiverInit to_rtc_transceiver_init(const RtpTransceiverInit& init);

}  // namespace livekit_ffi
