/*
 * Plain value records that carry RTP settings and capabilities between the engine and the library.
 * Two of them are roots: RtpParameters gathers codecs, header extensions, encodings and RTCP
 * settings, and RtpCapabilities gathers codec and extension capabilities with a list of FEC
 * numbers. The nested strings and vectors own their contents, so copying a root copies the whole
 * tree and no record points into library memory. A freshly built record has every has_ flag false
 * and so sets no optional value.
 */
#pragma once
// RTP parameter and capability records. Optional library values cross as a has_ flag followed by
// the value; a value whose flag is false is 0 (or empty) when the bridge fills the record and is
// ignored when the engine fills it.
#include <cstdint>
#include <string>
#include <vector>

namespace livekit_ffi {

// Kept in vectors, not a map, so order and duplicate keys survive; comparing two such lists is
// therefore order-sensitive: a=1, b=2 differs from b=2, a=1.
struct StringKeyValue {
  std::string key;
  std::string value;
  friend bool operator==(const StringKeyValue&, const StringKeyValue&) = default;
};

struct RtcpFeedback {
  uint32_t feedback_type = 0;  // 0 CCM, 1 LNTF, 2 NACK, 3 REMB, 4 TRANSPORT_CC
  bool has_message_type = false;
  // 0 is a real type here, so only the flag tells a generic NACK from no type.
  uint32_t message_type = 0;  // 0 generic NACK, 1 PLI, 2 FIR
  // Compares message_type even when its flag is false: two records without a type but with 0 and 1
  // left in the field are unequal.
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

struct RtpCodecCapability {
  std::string mime_type;
  std::string name;
  uint32_t kind = 0;
  bool has_clock_rate = false;
  int32_t clock_rate = 0;
  bool has_preferred_payload_type = false;
  int32_t preferred_payload_type = 0;
  bool has_num_channels = false;
  int32_t num_channels = 0;
  std::vector<RtcpFeedback> rtcp_feedback;
  std::vector<StringKeyValue> parameters;
};

struct RtpCodecParameters {
  std::string mime_type;
  std::string name;
  uint32_t kind = 0;
  int32_t payload_type = 0;
  bool has_clock_rate = false;
  int32_t clock_rate = 0;
  bool has_num_channels = false;
  int32_t num_channels = 0;
  bool has_max_ptime = false;
  int32_t max_ptime = 0;
  bool has_ptime = false;
  int32_t ptime = 0;
  std::vector<RtcpFeedback> rtcp_feedback;
  std::vector<StringKeyValue> parameters;
};

struct RtpHeaderExtensionCapability {
  std::string uri;
  bool has_preferred_id = false;
  int32_t preferred_id = 0;
  bool preferred_encrypt = false;
  uint32_t direction = 0;
};

struct RtpExtension {
  std::string uri;
  int32_t id = 0;
  bool encrypt = false;
};

struct RtpEncodingParameters {
  bool has_ssrc = false;
  uint32_t ssrc = 0;
  // This and network_priority have no flag, so their defaults count as real values.
  double bitrate_priority = 1.0;
  uint32_t network_priority = 1;  // low
  bool has_max_bitrate_bps = false;
  int32_t max_bitrate_bps = 0;
  bool has_min_bitrate_bps = false;
  int32_t min_bitrate_bps = 0;
  bool has_max_framerate = false;
  double max_framerate = 0;
  bool has_num_temporal_layers = false;
  int32_t num_temporal_layers = 0;
  bool has_scale_resolution_down_by = false;
  // The 0 means unset only. The library refuses factors below 1.0, so raise the flag only together
  // with a real factor.
  double scale_resolution_down_by = 0;
  bool has_scalability_mode = false;
  std::string scalability_mode;
  bool active = true;
  std::string rid;
  bool adaptive_ptime = false;
};

struct RtcpParameters {
  bool has_ssrc = false;
  uint32_t ssrc = 0;
  std::string cname;
  bool reduced_size = false;
  bool mux = true;
};

struct RtpParameters {
  // The library checks this against the sender's latest parameter read, so hand it back unchanged
  // when writing edited parameters.
  std::string transaction_id;
  std::string mid;
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpExtension> header_extensions;
  std::vector<RtpEncodingParameters> encodings;
  RtcpParameters rtcp;
  bool has_degradation_preference = false;
  uint32_t degradation_preference = 0;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtensionCapability> header_extensions;
  std::vector<uint32_t> fec;
};

}  // namespace livekit_ffi
