/*
 * Builds the signaling errors that carry more than a text and renders each error in two ways. The
 * factories fill only the fields their kind uses, and to_string() and debug() switch on the kind
 * to pick those fields again. A new kind therefore needs an enumerator, a table name and a case in
 * to_string(), plus one in debug() if it has a payload.
 */
#include "client/signal_error.h"

#include <fmt/format.h>

#include "client/http_status.h"
#include "zorv_rt/debug_fmt.h"

namespace livekit::signal_client {

namespace {

// Indexed by the protocol number, so the order is fixed: 4 gives ParticipantRemoved and 16, the
// last, gives AgentError.
constexpr const char* kDisconnectReasonNames[] = {
    "UnknownReason",   "ClientInitiated", "DuplicateIdentity", "ServerShutdown",    "ParticipantRemoved",
    "RoomDeleted",     "StateMismatch",   "JoinFailure",       "Migration",         "SignalClose",
    "RoomClosed",      "UserUnavailable", "UserRejected",      "SipTrunkFailure",   "ConnectionTimeout",
    "MediaFailure",    "AgentError",
};

// Must follow the order of SignalErrorKind, because debug() uses the enumerator as an index
// without a range check: Handshake is 4 and finds the fifth name.
constexpr const char* kKindNames[] = {
    "UrlParse", "TokenFormat", "Client", "Server",       "Handshake",              "ProtoParse",  "Timeout",
    "SendError", "Connection", "Closed", "InvalidState", "TransportNotConfigured", "RegionError", "LeaveRequest",
};

}  // namespace

std::string disconnect_reason_name(int32_t reason) {
  // A number past the table is still reported, as digits: 17 gives "17" and -1 gives "-1".
  if (reason >= 0 && reason < static_cast<int32_t>(std::size(kDisconnectReasonNames))) return kDisconnectReasonNames[reason];
  return std::to_string(reason);
}

std::string leave_action_name(LeaveAction action) {
  switch (action) {
    case LeaveAction::Disconnect: return "Disconnect";
    case LeaveAction::Resume: return "Resume";
    case LeaveAction::Reconnect: return "Reconnect";
  }
  // Reached only by a value cast from outside the three enumerators.
  return std::to_string(static_cast<int>(action));
}

SignalError SignalError::client(uint16_t status, std::string body) {
  SignalError e{SignalErrorKind::Client, std::move(body)};
  e.status_ = status;
  return e;
}

SignalError SignalError::server(uint16_t status, std::string body) {
  SignalError e{SignalErrorKind::Server, std::move(body)};
  e.status_ = status;
  return e;
}

SignalError SignalError::handshake(uint16_t status) {
  SignalError e{SignalErrorKind::Handshake, {}};
  e.status_ = status;
  return e;
}

// Two texts are kept because the decoder words its failure differently for each output:
// to_string() shows the first, debug() the second.
SignalError SignalError::proto_parse(std::string display, std::string debug) {
  SignalError e{SignalErrorKind::ProtoParse, std::move(display)};
  e.debug_detail_ = std::move(debug);
  return e;
}

// Keeps the raw reason number, so an unknown reason survives and callers can compare it; names are
// looked up when printing.
SignalError SignalError::leave_request(int32_t reason, LeaveAction action) {
  SignalError e{SignalErrorKind::LeaveRequest, {}};
  e.reason_ = reason;
  e.action_ = action;
  return e;
}

std::string SignalError::to_string() const {
  switch (kind_) {
    case SignalErrorKind::UrlParse: return "failed to parse the url: " + text_;
    case SignalErrorKind::TokenFormat: return "access token has invalid characters";
    case SignalErrorKind::Client: return fmt::format("client error: {} - {}", http_status_text(status_), text_);
    case SignalErrorKind::Server: return fmt::format("server error: {} - {}", http_status_text(status_), text_);
    case SignalErrorKind::Handshake: return "handshake error: " + http_status_text(status_);
    case SignalErrorKind::ProtoParse: return "failed to decode messages from server: " + text_;
    // The text is the whole message here, so whoever creates a timeout must write a full phrase.
    case SignalErrorKind::Timeout: return text_;
    case SignalErrorKind::SendError: return "failed to send message to the server";
    case SignalErrorKind::Connection: return "transport connection error: " + text_;
    case SignalErrorKind::Closed: return "transport closed";
    // The text must continue "cannot", as in "cannot resume the signal session from ...".
    case SignalErrorKind::InvalidState: return "cannot " + text_;
    case SignalErrorKind::TransportNotConfigured: return "no network transport registered";
    case SignalErrorKind::RegionError: return "failed to retrieve region info: " + text_;
    case SignalErrorKind::LeaveRequest:
      return fmt::format("server sent leave during reconnect: reason={}, action={}", disconnect_reason_name(reason_),
                         leave_action_name(action_));
  }
  // Every enumerator returns above, so this serves only a value outside the enum.
  return {};
}

std::string SignalError::debug() const {
  std::string name = kKindNames[static_cast<size_t>(kind_)];
  switch (kind_) {
    case SignalErrorKind::UrlParse:
    case SignalErrorKind::Timeout:
    case SignalErrorKind::Connection:
    case SignalErrorKind::InvalidState:
    case SignalErrorKind::RegionError: return name + "(" + debug_quote(text_) + ")";
    case SignalErrorKind::Client:
    case SignalErrorKind::Server: return fmt::format("{}({}, {})", name, status_, debug_quote(text_));
    // Doubled braces are fmt's escape for literal ones: a 404 prints as Handshake { status: 404 }.
    case SignalErrorKind::Handshake: return fmt::format("Handshake {{ status: {} }}", status_);
    // Not quoted, because the detail is already in debug form.
    case SignalErrorKind::ProtoParse: return name + "(" + debug_detail_ + ")";
    case SignalErrorKind::LeaveRequest:
      return fmt::format("LeaveRequest {{ reason: {}, action: {} }}", disconnect_reason_name(reason_),
                         leave_action_name(action_));
    // The kinds without a payload, such as Closed and SendError, print as the bare name.
    default: return name;
  }
}

std::string debug_quote(std::string_view text) { return zorv_rt::debug_str(text); }

}  // namespace livekit::signal_client
