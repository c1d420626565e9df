/*
 * Converts RTP parameters and capabilities between the library's types and the bridge's plain
 * records, field by field and by value. The to_record overloads serve reads and the to_webrtc
 * overloads serve writes; the larger structures call the overloads for their elements, so lists
 * keep their order. A library optional becomes a flag and a value in the record, which
 * read_optional and write_optional translate. Enumerations cross as their numbers without a range
 * check, so records must hold values the library knows. A new field has to be added in both
 * directions, or a read followed by a write loses it.
 */
#include "livekit_ffi/rtp_parameters.h"

namespace livekit_ffi {
namespace {

// An absent optional also resets the value, so no stale number stays behind the false flag: 500000
// reads as true and 500000, nothing reads as false and 0.
template <class T, class V>
void read_optional(const absl::optional<T>& from, bool& has, V& value) {
  has = from.has_value();
  value = has ? static_cast<V>(*from) : V{};
}

// With the flag false, `to` is left as it was; callers pass fields of a freshly made object, which
// then keep their initial value. The flag alone decides, so a flagged 0 is written as a real 0 and
// an unflagged 500000 is ignored.
template <class T, class V>
void write_optional(bool has, const V& value, absl::optional<T>& to) {
  if (has) to = static_cast<T>(value);
}

std::vector<RtcpFeedback> feedback_records(const std::vector<webrtc::RtcpFeedback>& in) {
  std::vector<RtcpFeedback> out;
  for (const auto& fb : in) {
    RtcpFeedback r;
    r.feedback_type = static_cast<uint32_t>(fb.type);
    // The message type is optional because some feedback types have none; the flag keeps that
    // apart from message type 0.
    read_optional(fb.message_type, r.has_message_type, r.message_type);
    out.push_back(r);
  }
  return out;
}

std::vector<webrtc::RtcpFeedback> feedback_webrtc(const std::vector<RtcpFeedback>& in) {
  std::vector<webrtc::RtcpFeedback> out;
  for (const auto& r : in) {
    webrtc::RtcpFeedback fb;
    fb.type = static_cast<webrtc::RtcpFeedbackType>(r.feedback_type);
    write_optional(r.has_message_type, r.message_type, fb.message_type);
    out.push_back(fb);
  }
  return out;
}

// std::map iterates in ascending byte order of the keys.
std::vector<StringKeyValue> parameter_records(const std::map<std::string, std::string>& in) {
  std::vector<StringKeyValue> out;
  for (const auto& [key, value] : in) out.push_back({key, value});
  return out;
}

// The first entry of a repeated key stays.
std::map<std::string, std::string> parameter_map(const std::vector<StringKeyValue>& in) {
  std::map<std::string, std::string> out;
  // emplace does nothing for a key already present: "a"="1" followed by "a"="2" leaves "1".
  for (const auto& kv : in) out.emplace(kv.key, kv.value);
  return out;
}

}  // namespace

RtpCodecParameters to_record(const webrtc::RtpCodecParameters& in) {
  RtpCodecParameters r;
  // The library puts this together from the kind and the name, for example "video/VP8" for a video
  // codec named "VP8".
  r.mime_type = in.mime_type();
  r.name = in.name;
  r.kind = static_cast<uint32_t>(in.kind);
  r.payload_type = in.payload_type;
  read_optional(in.clock_rate, r.has_clock_rate, r.clock_rate);
  read_optional(in.num_channels, r.has_num_channels, r.num_channels);
  // The library's codec parameters carry no packet times for the engine.
  r.has_max_ptime = false;
  r.has_ptime = false;
  r.rtcp_feedback = feedback_records(in.rtcp_feedback);
  r.parameters = parameter_records(in.parameters);
  return r;
}

RtpEncodingParameters to_record(const webrtc::RtpEncodingParameters& in) {
  RtpEncodingParameters r;
  read_optional(in.ssrc, r.has_ssrc, r.ssrc);
  r.bitrate_priority = in.bitrate_priority;
  r.network_priority = static_cast<uint32_t>(in.network_priority);
  read_optional(in.max_bitrate_bps, r.has_max_bitrate_bps, r.max_bitrate_bps);
  read_optional(in.min_bitrate_bps, r.has_min_bitrate_bps, r.min_bitrate_bps);
  read_optional(in.max_framerate, r.has_max_framerate, r.max_framerate);
  read_optional(in.num_temporal_layers, r.has_num_temporal_layers, r.num_temporal_layers);
  read_optional(in.scale_resolution_down_by, r.has_scale_resolution_down_by, r.scale_resolution_down_by);
  // An absent mode reads as a false flag with an empty string, the same shape read_optional gives
  // the numeric fields.
  r.has_scalability_mode = in.scalability_mode.has_value();
  r.scalability_mode = in.scalability_mode.value_or("");
  r.active = in.active;
  r.rid = in.rid;
  r.adaptive_ptime = in.adaptive_ptime;
  return r;
}

RtpParameters to_record(const webrtc::RtpParameters& in) {
  RtpParameters r;
  // Carried along so that a later SetParameters can show which GetParameters it answers.
  r.transaction_id = in.transaction_id;
  r.mid = in.mid;
  for (const auto& c : in.codecs) r.codecs.push_back(to_record(c));
  // Filled by position, so the record's members must stay in the order URI, id, encrypt.
  for (const auto& e : in.header_extensions) r.header_extensions.push_back({e.uri, e.id, e.encrypt});
  for (const auto& e : in.encodings) r.encodings.push_back(to_record(e));
  read_optional(in.rtcp.ssrc, r.rtcp.has_ssrc, r.rtcp.ssrc);
  r.rtcp.cname = in.rtcp.cname;
  r.rtcp.reduced_size = in.rtcp.reduced_size;
  r.rtcp.mux = in.rtcp.mux;
  read_optional(in.degradation_preference, r.has_degradation_preference, r.degradation_preference);
  return r;
}

RtpCodecCapability to_record(const webrtc::RtpCodecCapability& in) {
  RtpCodecCapability r;
  r.mime_type = in.mime_type();
  r.name = in.name;
  r.kind = static_cast<uint32_t>(in.kind);
  read_optional(in.clock_rate, r.has_clock_rate, r.clock_rate);
  // Only a preference: the payload type really used is settled in negotiation and appears in the
  // codec parameters instead.
  read_optional(in.preferred_payload_type, r.has_preferred_payload_type, r.preferred_payload_type);
  read_optional(in.num_channels, r.has_num_channels, r.num_channels);
  r.rtcp_feedback = feedback_records(in.rtcp_feedback);
  r.parameters = parameter_records(in.parameters);
  return r;
}

RtpHeaderExtensionCapability to_record(const webrtc::RtpHeaderExtensionCapability& in) {
  RtpHeaderExtensionCapability r;
  r.uri = in.uri;
  read_optional(in.preferred_id, r.has_preferred_id, r.preferred_id);
  r.preferred_encrypt = in.preferred_encrypt;
  r.direction = static_cast<uint32_t>(in.direction);
  return r;
}

RtpCapabilities to_record(const webrtc::RtpCapabilities& in) {
  RtpCapabilities r;
  for (const auto& c : in.codecs) r.codecs.push_back(to_record(c));
  for (const auto& e : in.header_extensions) r.header_extensions.push_back(to_record(e));
  for (auto f : in.fec) r.fec.push_back(static_cast<uint32_t>(f));
  return r;
}

// The record's mime_type and packet times are not written back. The MIME type follows from kind
// and name, so changing only mime_type in a record has no effect on the library's codec.
webrtc::RtpCodecParameters to_webrtc(const RtpCodecParameters& in) {
  webrtc::RtpCodecParameters c;
  c.name = in.name;
  c.kind = static_cast<cricket::MediaType>(in.kind);
  c.payload_type = in.payload_type;
  write_optional(in.has_clock_rate, in.clock_rate, c.clock_rate);
  write_optional(in.has_num_channels, in.num_channels, c.num_channels);
  c.rtcp_feedback = feedback_webrtc(in.rtcp_feedback);
  c.parameters = parameter_map(in.parameters);
  return c;
}

webrtc::RtpEncodingParameters to_webrtc(const RtpEncodingParameters& in) {
  // Starts from the library's defaults, so whatever is not assigned below, or has a false flag,
  // keeps them. An unset bitrate limit thus stays unset instead of becoming a limit of 0.
  webrtc::RtpEncodingParameters e;
  write_optional(in.has_ssrc, in.ssrc, e.ssrc);
  e.bitrate_priority = in.bitrate_priority;
  e.network_priority = static_cast<webrtc::Priority>(in.network_priority);
  write_optional(in.has_max_bitrate_bps, in.max_bitrate_bps, e.max_bitrate_bps);
  write_optional(in.has_min_bitrate_bps, in.min_bitrate_bps, e.min_bitrate_bps);
  write_optional(in.has_max_framerate, in.max_framerate, e.max_framerate);
  write_optional(in.has_num_temporal_layers, in.num_temporal_layers, e.num_temporal_layers);
  write_optional(in.has_scale_resolution_down_by, in.scale_resolution_down_by, e.scale_resolution_down_by);
  write_optional(in.has_scalability_mode, in.scalability_mode, e.scalability_mode);
  e.active = in.active;
  e.rid = in.rid;
  e.adaptive_ptime = in.adaptive_ptime;
  return e;
}

webrtc::RtpParameters to_webrtc(const RtpParameters& in) {
  webrtc::RtpParameters p;
  p.transaction_id = in.transaction_id;
  p.mid = in.mid;
  for (const auto& c : in.codecs) p.codecs.push_back(to_webrtc(c));
  for (const auto& e : in.header_extensions) p.header_extensions.emplace_back(e.uri, e.id, e.encrypt);
  // Count and order must match what was read, as the library refuses parameters whose number of
  // encodings has changed.
  for (const auto& e : in.encodings) p.encodings.push_back(to_webrtc(e));
  write_optional(in.rtcp.has_ssrc, in.rtcp.ssrc, p.rtcp.ssrc);
  p.rtcp.cname = in.rtcp.cname;
  p.rtcp.reduced_size = in.rtcp.reduced_size;
  p.rtcp.mux = in.rtcp.mux;
  write_optional(in.has_degradation_preference, in.degradation_preference, p.degradation_preference);
  return p;
}

// As with the codec parameters, mime_type is left out because the library derives it; the codec is
// identified by kind, name, clock rate, channels and format parameters.
webrtc::RtpCodecCapability to_webrtc(const RtpCodecCapability& in) {
  webrtc::RtpCodecCapability c;
  c.name = in.name;
  c.kind = static_cast<cricket::MediaType>(in.kind);
  write_optional(in.has_clock_rate, in.clock_rate, c.clock_rate);
  write_optional(in.has_preferred_payload_type, in.preferred_payload_type, c.preferred_payload_type);
  write_optional(in.has_num_channels, in.num_channels, c.num_channels);
  c.rtcp_feedback = feedback_webrtc(in.rtcp_feedback);
  c.parameters = parameter_map(in.parameters);
  return c;
}

}  // namespace livekit_ffi
