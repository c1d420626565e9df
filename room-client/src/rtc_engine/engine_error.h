#pragma once
// The error of every engine operation, and the small value types of the engine's events.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "client/signal_error.h"
#include "livekit_ffi/records.h"

namespace livekit::rtc_engine {

enum class DataPacketKind : int32_t { Lossy = 0, Reliable = 1 };
enum class EncryptionType : int32_t { None = 0, Gcm = 1, Custom = 2 };
enum class LeaveAction : int32_t { Disconnect = 0, Resume = 1, Reconnect = 2 };
enum class DisconnectReason : int32_t {
  UnknownReason, ClientInitiated, DuplicateIdentity, ServerShutdown, ParticipantRemoved, RoomDeleted,
  StateMismatch, JoinFailure, Migration, SignalClose, RoomClosed, UserUnavailable, UserRejected,
  SipTrunkFailure, ConnectionTimeout, MediaFailure, AgentError,
};
enum class ReconnectReason : int32_t {
  RrUnknown = 0, RrSignalDisconnected = 1, RrPublisherFailed = 2, RrSubscriberFailed = 3, RrSwitchCandidate = 4,
};
enum class RtcErrorType : uint32_t { Internal = 0, InvalidSdp = 1, InvalidState = 2 };

// Variant names, as the debug rendering shows them ("UnknownValue(<n>)" outside the range).
std::string enum_name(DataPacketKind v);
std::string enum_name(EncryptionType v);
std::string enum_name(LeaveAction v);
std::string enum_name(DisconnectReason v);
std::string enum_name(ReconnectReason v);
std::string enum_name(RtcErrorType v);

// A parse error of SDP text with any ICE password in it hidden, fit for a log line.
std::string redacted_sdp_error(std::string text);

class EngineError {
 public:
  struct Signal {
    signal_client::SignalError error;
  };
  struct Rtc {
    RtcErrorType error_type = RtcErrorType::Internal;
    std::string message;
  };
  struct Connection {
    std::string text;
  };
  struct Internal {
    std::string text;
  };

  static EngineError signal(signal_client::SignalError e) { return EngineError(Signal{std::move(e)}); }
  static EngineError rtc(RtcErrorType type, std::string message) { return EngineError(Rtc{type, std::move(message)}); }
  // From the bridge's error; its library error type is mapped onto the three kinds.
  static EngineError rtc(const livekit_ffi::RtcError& e);
  static EngineError connection(std::string text) { return EngineError(Connection{std::move(text)}); }
  static EngineError internal(std::string text) { return EngineError(Internal{std::move(text)}); }

  // "signal failure: ...", "internal webrtc failure", "connection error: ...", "internal error: ...".
  std::string to_string() const;
  // The variant with its payload, e.g. Rtc(RtcError { error_type: InvalidSdp, message: "x" }).
  std::string debug() const;

  const auto& value() const { return value_; }

 private:
  explicit EngineError(std::variant<Signal, Rtc, Connection, Internal> v) : value_(std::move(v)) {}
  std::variant<Signal, Rtc, Connection, Internal> value_;
};

}  // namespace livekit::rtc_engine
