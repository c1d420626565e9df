#pragma once
// The one error of the signaling client: a kind with its payload, a display text for
// people and a Rust-style debug text for log lines.
#include <cstdint>
#include <ostream>
#include <string>

namespace livekit::signal_client {

enum class SignalErrorKind : uint8_t {
  UrlParse,
  TokenFormat,
  Client,
  Server,
  Handshake,
  ProtoParse,
  Timeout,
  SendError,
  Connection,
  Closed,
  InvalidState,
  TransportNotConfigured,
  RegionError,
  LeaveRequest,
};

enum class LeaveAction : uint8_t { Disconnect = 0, Resume = 1, Reconnect = 2 };

// Value names of the protocol's leave reasons (0..=16) and of the leave actions.
std::string disconnect_reason_name(int32_t reason);
std::string leave_action_name(LeaveAction action);

class SignalError {
 public:
  static SignalError url_parse(std::string text) { return {SignalErrorKind::UrlParse, std::move(text)}; }
  static SignalError token_format() { return {SignalErrorKind::TokenFormat, {}}; }
  static SignalError client(uint16_t status, std::string body);
  static SignalError server(uint16_t status, std::string body);
  static SignalError handshake(uint16_t status);
  // A decoder failure, carried as its display and debug texts.
  static SignalError proto_parse(std::string display, std::string debug);
  static SignalError timeout(std::string text) { return {SignalErrorKind::Timeout, std::move(text)}; }
  static SignalError send_error() { return {SignalErrorKind::SendError, {}}; }
  static SignalError connection(std::string text) { return {SignalErrorKind::Connection, std::move(text)}; }
  static SignalError closed() { return {SignalErrorKind::Closed, {}}; }
  static SignalError invalid_state(std::string text) { return {SignalErrorKind::InvalidState, std::move(text)}; }
  static SignalError transport_not_configured() { return {SignalErrorKind::TransportNotConfigured, {}}; }
  static SignalError region_error(std::string text) { return {SignalErrorKind::RegionError, std::move(text)}; }
  static SignalError leave_request(int32_t reason, LeaveAction action);

  SignalErrorKind kind() const { return kind_; }
  // The text payload (UrlParse, Timeout, Connection, InvalidState, RegionError), the body
  // of Client and Server, the decoder's display text of ProtoParse.
  const std::string& text() const { return text_; }
  // The HTTP status of Client, Server and Handshake; 0 otherwise.
  uint16_t status() const { return status_; }
  int32_t leave_reason() const { return reason_; }
  LeaveAction leave_action() const { return action_; }

  // The display text, e.g. "client error: 401 Unauthorized - invalid token".
  std::string to_string() const;
  // The debug text, e.g. Client(401, "invalid token").
  std::string debug() const;

  friend bool operator==(const SignalError&, const SignalError&) = default;

 private:
  SignalError(SignalErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  SignalErrorKind kind_;
  std::string text_;
  std::string debug_detail_;  // ProtoParse: the decoder's debug text
  uint16_t status_ = 0;
  int32_t reason_ = 0;
  LeaveAction action_ = LeaveAction::Disconnect;
};

inline std::ostream& operator<<(std::ostream& os, const SignalError& e) { return os << e.to_string(); }

// Rust's {:?} of a string: quoted, with \", \\, \n, \r, \t, \0 and \u{..} escapes.
std::string debug_quote(std::string_view text);

}  // namespace livekit::signal_client
