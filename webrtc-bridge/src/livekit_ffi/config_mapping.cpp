#include "livekit_ffi/config_mapping.h"

#include "livekit_ffi/rtp_parameters.h"

namespace livekit_ffi {

webrtc::PeerConnectionInterface::RTCConfiguration to_rtc_configuration(const RtcConfiguration& config) {
  webrtc::PeerConnectionInterface::RTCConfiguration out;
  for (const auto& server : config.ice_servers) {
    webrtc::PeerConnectionInterface::IceServer entry;
    entry.urls = server.urls;
    entry.username = server.username;
    entry.password = server.password;
    out.servers.push_back(std::move(entry));
  }
  out.continual_gathering_policy =
      static_cast<webrtc::PeerConnectionInterface::ContinualGatheringPolicy>(config.continual_gathering_policy);
  out.type = static_cast<webrtc::PeerConnectionInterface::IceTransportsType>(config.ice_transport_type);
  // Received frames go to the sinks as they are decoded (as in browsers, which pace them
  // themselves). The library's smoothing queue drops every frame scheduled before the latest
  // one it holds: after a peer's timestamps jump, that froze the picture for up to 10 s.
  out.set_prerenderer_smoothing(false);
  // This library has no SCTP SNAP switch; enable_sctp_snap has nothing to set here, and the
  // connection negotiates SCTP the classic way.
  return out;
}

RtcConfiguration from_rtc_configuration(const webrtc::PeerConnectionInterface::RTCConfiguration& config) {
  RtcConfiguration out;
  for (const auto& server : config.servers) out.ice_servers.push_back({server.urls, server.username, server.password});
  out.continual_gathering_policy = static_cast<int32_t>(config.continual_gathering_policy);
  out.ice_transport_type = static_cast<int32_t>(config.type);
  return out;
}

webrtc::PeerConnectionInterface::RTCOfferAnswerOptions to_rtc_offer_answer_options(const RtcOfferAnswerOptions& o) {
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions out;
  out.offer_to_receive_video = o.offer_to_receive_video;
  out.offer_to_receive_audio = o.offer_to_receive_audio;
  out.voice_activity_detection = o.voice_activity_detection;
  out.ice_restart = o.ice_restart;
  out.use_rtp_mux = o.use_rtp_mux;
  out.raw_packetization_for_video = o.raw_packetization_for_video;
  out.num_simulcast_layers = o.num_simulcast_layers;
  out.use_obsolete_sctp_sdp = o.use_obsolete_sctp_sdp;
  return out;
}

webrtc::DataChannelInit to_rtc_data_channel_init(const DataChannelInit& init) {
  webrtc::DataChannelInit out;
  out.ordered = init.ordered;
  if (init.has_max_retransmit_time) out.maxRetransmitTime = init.max_retransmit_time;
  if (init.has_max_retransmits) out.maxRetransmits = init.max_retransmits;
  out.protocol = init.protocol;
  out.negotiated = init.negotiated;
  out.id = init.id;
  // This library keeps priority as the four levels themselves (very low .. high).
  if (init.has_priority) out.priority = static_cast<webrtc::Priority>(init.priority);
  return out;
}

webrtc::RtpTransceiverInit to_rtc_transceiver_init(const RtpTransceiverInit& init) {
  webrtc::RtpTransceiverInit out;
  out.direction = static_cast<webrtc::RtpTransceiverDirection>(init.direction);
  out.stream_ids = init.stream_ids;
  for (const auto& encoding : init.send_encodings) out.send_encodings.push_back(to_webrtc(encoding));
  return out;
}

}  // namespace livekit_ffi
