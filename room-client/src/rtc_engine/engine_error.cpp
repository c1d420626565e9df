/*
 * Turns engine errors and the enums of engine events into text. Each enum overload hands its own
 * name table to one shared lookup, which also copes with numbers outside the table. An error
 * renders in two ways: a short sentence, and a debug form with its payload, which takes the error
 * type's name from the same lookup. Errors from the bridge are narrowed to three kinds on the way
 * in.
 */
#include "rtc_engine/engine_error.h"

#include <array>

#include "zorv_rt/debug_fmt.h"

namespace livekit::rtc_engine {

namespace {

// The enum's number is the index, so a table must list its names in value order without gaps. With
// two names, 1 gives the second, while 2 gives "UnknownValue(2)" and -1 gives "UnknownValue(-1)".
template <size_t N>
std::string name_of(const std::array<std::string_view, N>& names, int64_t v) {
  if (v >= 0 && static_cast<size_t>(v) < N) return std::string(names[static_cast<size_t>(v)]);
  return "UnknownValue(" + std::to_string(v) + ")";
}

}  // namespace

std::string enum_name(DataPacketKind v) {
  return name_of(std::array<std::string_view, 2>{"Lossy", "Reliable"}, static_cast<int32_t>(v));
}
std::string enum_name(EncryptionType v) {
  return name_of(std::array<std::string_view, 3>{"None", "Gcm", "Custom"}, static_cast<int32_t>(v));
}
std::string enum_name(LeaveAction v) {
  return name_of(std::array<std::string_view, 3>{"Disconnect", "Resume", "Reconnect"}, static_cast<int32_t>(v));
}
std::string enum_name(DisconnectReason v) {
  return name_of(std::array<std::string_view, 17>{"UnknownReason", "ClientInitiated", "DuplicateIdentity",
                                                  "ServerShutdown", "ParticipantRemoved", "RoomDeleted",
                                                  "StateMismatch", "JoinFailure", "Migration", "SignalClose",
                                                  "RoomClosed", "UserUnavailable", "UserRejected", "SipTrunkFailure",
                                                  "ConnectionTimeout", "MediaFailure", "AgentError"},
                 static_cast<int32_t>(v));
}
std::string enum_name(ReconnectReason v) {
  return name_of(std::array<std::string_view, 5>{"RrUnknown", "RrSignalDisconnected", "RrPublisherFailed",
                                                 "RrSubscriberFailed", "RrSwitchCandidate"},
                 static_cast<int32_t>(v));
}
std::string enum_name(RtcErrorType v) {
  // The enum is unsigned 32-bit, hence the wider cast: 4294967295 stays positive here, where
  // int32_t would make it -1.
  return name_of(std::array<std::string_view, 3>{"Internal", "InvalidSdp", "InvalidState"}, static_cast<int64_t>(v));
}

std::string redacted_sdp_error(std::string text) {
  for (std::string_view key : {"ice-pwd:", "ice-pwd "}) {
    size_t at = 0;
    while ((at = text.find(key, at)) != std::string::npos) {
      size_t start = at + key.size();
      size_t end = text.find_first_of(" \r\n", start);
      // A value that runs to the end of the text has no delimiter after it.
      if (end == std::string::npos) end = text.size();
      text.replace(start, end - start, "<redacted>");
      // The search goes on from the inserted text, which holds neither key, so the loop ends.
      // "ice-pwd:abc" followed by a line break becomes "ice-pwd:<redacted>" with the break kept.
      at = start;
    }
  }
  return text;
}

EngineError EngineError::rtc(const livekit_ffi::RtcError& e) {
  // The library's kinds: 0 none, 1 unsupported operation, 2 unsupported parameter, 3 invalid
  // parameter, 4 invalid range, 5 syntax error, 6 invalid state, 7 invalid modification,
  // 8 network error, 9 resource exhausted, 10 internal error, ...
  RtcErrorType type = RtcErrorType::Internal;
  // Kinds not named here, 0 and unknown numbers included, stay Internal.
  if (e.error_type == 5) type = RtcErrorType::InvalidSdp;
  else if (e.error_type == 6 || e.error_type == 7) type = RtcErrorType::InvalidState;
  return rtc(type, e.message);
}

std::string EngineError::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The Rtc branch leaves out its type and message; only debug() shows them.
        if constexpr (std::is_same_v<T, Signal>) return "signal failure: " + v.error.to_string();
        else if constexpr (std::is_same_v<T, Rtc>) return "internal webrtc failure";
        else if constexpr (std::is_same_v<T, Connection>) return "connection error: " + v.text;
        else return "internal error: " + v.text;
      },
      value_);
}

std::string EngineError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Signal>) return "Signal(" + v.error.debug() + ")";
        else if constexpr (std::is_same_v<T, Rtc>)
          return "Rtc(RtcError { error_type: " + enum_name(v.error_type) + ", message: " + zorv_rt::debug_str(v.message) +
                 " })";
        else if constexpr (std::is_same_v<T, Connection>) return "Connection(" + zorv_rt::debug_str(v.text) + ")";
        else return "Internal(" + zorv_rt::debug_str(v.text) + ")";
      },
      value_);
}

}  // namespace livekit::rtc_engine
