#pragma once
// The network transport's error and its one mapping into SignalError.
#include <cstdint>
#include <string>

#include "client/signal_error.h"

namespace livekit::signal_client {

struct TransportError {
  enum class Kind : uint8_t { Timeout, Connection, Http, Closed, Other };
  Kind kind = Kind::Other;
  std::string text;     // Connection and Other
  uint16_t status = 0;  // Http: the status answered instead of the protocol switch

  static TransportError timeout() { return {Kind::Timeout, {}, 0}; }
  static TransportError connection(std::string t) { return {Kind::Connection, std::move(t), 0}; }
  static TransportError http(uint16_t s) { return {Kind::Http, {}, s}; }
  static TransportError closed() { return {Kind::Closed, {}, 0}; }
  static TransportError other(std::string t) { return {Kind::Other, std::move(t), 0}; }

  // Timeout, Connection("..."), Http { status: 404 }, Closed, Other("...").
  std::string debug() const;
  // Human text, used for region errors.
  std::string to_string() const;
};

// Timeout -> Timeout("transport timed out"), Connection/Other -> Connection(text),
// Http -> Handshake (status outside 100..=999 as 502), Closed -> Closed.
SignalError signal_error_from_transport(const TransportError& e);

}  // namespace livekit::signal_client
