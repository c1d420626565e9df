/*
 * Renders a transport error as a debug form for logs or as a sentence for people, and converts it
 * into the client's SignalError. All three functions switch on kind and read text or status only
 * for the kinds that carry them.
 */
#include "client/transport/transport_error.h"

#include <fmt/format.h>

#include "client/http_status.h"
#include "zorv_rt/debug_fmt.h"

namespace livekit::signal_client {

std::string TransportError::debug() const {
  switch (kind) {
    case Kind::Timeout: return "Timeout";
    case Kind::Connection: return "Connection(" + zorv_rt::debug_str(text) + ")";
    case Kind::Http: return fmt::format("Http {{ status: {} }}", status);
    case Kind::Closed: return "Closed";
    case Kind::Other: return "Other(" + zorv_rt::debug_str(text) + ")";
  }
  // Reached only when kind holds a value outside its enumerators.
  return {};
}

std::string TransportError::to_string() const {
  switch (kind) {
    case Kind::Timeout: return "transport timed out";
    case Kind::Connection: return "connection error: " + text;
    // The status is clamped here but printed raw by debug(), so an out-of-range status reads
    // differently in the two forms.
    case Kind::Http: return "http error: " + http_status_text(clamp_http_status(status));
    case Kind::Closed: return "connection closed";
    case Kind::Other: return text;
  }
  return {};
}

SignalError signal_error_from_transport(const TransportError& e) {
  switch (e.kind) {
    case TransportError::Kind::Timeout: return SignalError::timeout("transport timed out");
    case TransportError::Kind::Connection:
    case TransportError::Kind::Other: return SignalError::connection(e.text);
    case TransportError::Kind::Http: return SignalError::handshake(clamp_http_status(e.status));
    case TransportError::Kind::Closed: return SignalError::closed();
  }
  return SignalError::connection(e.text);
}

}  // namespace livekit::signal_client
