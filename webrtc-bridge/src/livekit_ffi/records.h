#pragma once
// Records shared by both halves of the bridge, copied or moved by value. No library types here:
// the engine side includes this header without tg_owt.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "livekit_ffi/rtp_records.h"

namespace livekit_ffi {

// The library's RTCErrorType (0..11) and RTCErrorDetailType (0..7), with the optional SCTP cause.
struct RtcError {
  uint32_t error_type = 0;
  std::string message;
  uint32_t error_detail = 0;
  bool has_sctp_cause_code = false;
  uint16_t sctp_cause_code = 0;

  // 8 + 8 + 2 + 4 lower-case hexadecimal digits, then the message unchanged.
  std::string to_text() const;
  // The engine side's decoder. A text that does not fit the layout reads as type 0 carrying the
  // whole text as its message, so the engine still sees an error.
  static RtcError parse(std::string_view text);

  bool ok() const { return error_type == 0; }
  friend bool operator==(const RtcError&, const RtcError&) = default;
};

// A line of SDP the library could not parse, and why.
struct SdpParseError {
  std::string line;
  std::string description;

  // 8 lower-case hexadecimal digits with the line's byte length, the line, the description.
  std::string to_text() const;
  // Decodes only texts of to_text(); anything else is a broken invariant and ends the process.
  static SdpParseError parse(std::string_view text);

  friend bool operator==(const SdpParseError&, const SdpParseError&) = default;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
};

struct RtcConfiguration {
  std::vector<IceServer> ice_servers;
  int32_t continual_gathering_policy = 0;  // 0 gather once, 1 gather continually
  int32_t ice_transport_type = 3;          // 0 none, 1 relay, 2 no host, 3 all
  bool enable_sctp_snap = false;
};

struct RtcOfferAnswerOptions {
  int32_t offer_to_receive_video = -1;
  int32_t offer_to_receive_audio = -1;
  bool voice_activity_detection = true;
  bool ice_restart = false;
  bool use_rtp_mux = true;
  bool raw_packetization_for_video = false;
  int32_t num_simulcast_layers = 1;
  bool use_obsolete_sctp_sdp = false;
};

struct DataChannelInit {
  bool ordered = true;
  bool has_max_retransmit_time = false;
  int32_t max_retransmit_time = 0;
  bool has_max_retransmits = false;
  int32_t max_retransmits = 0;
  std::string protocol;
  bool negotiated = false;
  int32_t id = -1;
  bool has_priority = false;
  uint32_t priority = 0;  // 0 very low, 1 low, 2 medium, 3 high
};

struct RtpTransceiverInit {
  uint32_t direction = 0;
  std::vector<std::string> stream_ids;
  std::vector<RtpEncodingParameters> send_encodings;
};

// The library's enumerations cross as their own values.
enum class SignalingState : int32_t { Stable, HaveLocalOffer, HaveLocalPrAnswer, HaveRemoteOffer, HaveRemotePrAnswer, Closed };
enum class IceConnectionState : int32_t { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
enum class PeerConnectionState : int32_t { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceGatheringState : int32_t { New, Gathering, Complete };
enum class DataState : int32_t { Connecting, Open, Closing, Closed };
enum class SdpType : int32_t { Offer, PrAnswer, Answer, Rollback };
enum class MediaType : int32_t { Audio, Video, Data, Unsupported };

}  // namespace livekit_ffi
