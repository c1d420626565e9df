/*
 * Turns library errors into records and records into fixed-layout texts, which travel as the
 * what() of a std::runtime_error.
 */
#include "livekit_ffi/rtc_error.h"

#include <zorv_rt/check.h>

#include <cstdio>
#include <stdexcept>

namespace livekit_ffi {

std::string RtcError::to_text() const {
  // Fixed-width lower-case hexadecimal fields, then the message.
  char head[23];
  // The 22 digits and the terminator fill `head` exactly. Type 3 with detail 0 and no cause gives
  // "0000000300000000000000" before the message.
  std::snprintf(head, sizeof head, "%08x%08x%02x%04x", error_type, error_detail,
                has_sctp_cause_code ? 1u : 0u, static_cast<unsigned>(sctp_cause_code));
  return std::string(head, 22) + message;
}

std::string SdpParseError::to_text() const {
  char head[9];
  std::snprintf(head, sizeof head, "%08x", static_cast<unsigned>(line.size()));
  // The length prefix tells a reader where the line ends: "a=x" with the description "bad" becomes
  // "00000003a=xbad".
  return std::string(head, 8) + line + description;
}

RtcError to_rtc_error(const webrtc::RTCError& error) {
  RtcError out;
  out.error_type = static_cast<uint32_t>(error.type());
  out.error_detail = static_cast<uint32_t>(error.error_detail());
  out.message = error.message();
  // Without a cause the flag stays false, which keeps "none" apart from a cause of 0.
  if (auto cause = error.sctp_cause_code()) {
    out.has_sctp_cause_code = true;
    out.sctp_cause_code = *cause;
  }
  return out;
}

void throw_rtc_error(const RtcError& error) { throw std::runtime_error(error.to_text()); }

void throw_rtc_error(const webrtc::RTCError& error) { throw_rtc_error(to_rtc_error(error)); }

void throw_sdp_parse_error(const SdpParseError& error) { throw std::runtime_error(error.to_text()); }

void abort_on_foreign_exception() {
  ZORV_PANIC("a non-standard exception left the WebRTC bridge's library side");
}

}  // namespace livekit_ffi
