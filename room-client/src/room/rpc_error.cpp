/*
 * Builds the error value of a procedure call from a built-in code or a received wire message, and
 * converts it back for sending. Both sources pass through one function that cuts message and data
 * to their byte limits at a character boundary, so an oversized text is shortened, not refused.
 * The conversion to the wire copies the fields as they stand and does not cut again.
 */
#include "room/rpc_error.h"

namespace livekit::room {

std::string_view rpc_error_message(RpcErrorCode code) {
  switch (code) {
    case RpcErrorCode::UnsupportedMethod: return "Method not supported at destination";
    case RpcErrorCode::RecipientNotFound: return "Recipient not found";
    case RpcErrorCode::RequestPayloadTooLarge: return "Request payload too large";
    case RpcErrorCode::UnsupportedServer: return "RPC not supported by server";
    case RpcErrorCode::UnsupportedVersion: return "Unsupported RPC version";
    case RpcErrorCode::ApplicationError: return "Application error in method handler";
    case RpcErrorCode::ConnectionTimeout: return "Connection timeout";
    case RpcErrorCode::ResponseTimeout: return "Response timeout";
    case RpcErrorCode::RecipientDisconnected: return "Recipient disconnected";
    case RpcErrorCode::ResponsePayloadTooLarge: return "Response payload too large";
    case RpcErrorCode::SendFailed: return "Failed to send";
  }
  // Reached only by a number cast to the enum that matches no listed code; its message is empty.
  return {};
}

namespace {

// Encoded length of the character starting with `lead`; a stray byte counts as one so
// that malformed text still shortens without looping.
std::size_t utf8_char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t len = utf8_char_len(static_cast<unsigned char>(text[end]));
    // With "aé" (three bytes) and a limit of 2, 'a' moves end to 1, then 1 + 2 exceeds 2 and "a"
    // is returned.
    if (end + len > max_bytes || end + len > text.size()) break;
    end += len;
  }
  return std::string(text.substr(0, end));
}

RpcError RpcError::make(std::uint32_t code, std::string_view message, std::optional<std::string_view> data) {
  RpcError e;
  e.code = code;
  e.message = truncate_utf8(message, MAX_MESSAGE_BYTES);
  if (data) e.data = truncate_utf8(*data, MAX_DATA_BYTES);
  return e;
}

RpcError RpcError::built_in(RpcErrorCode code, std::optional<std::string_view> data) {
  return make(static_cast<std::uint32_t>(code), rpc_error_message(code), data);
}

RpcError RpcError::from_proto(const livekit_protocol::RpcError& wire) {
  // Data is a plain string on the wire, so a received error always has data, empty if none was
  // set.
  return make(wire.code, wire.message, std::string_view(wire.data));
}

livekit_protocol::RpcError RpcError::to_proto() const {
  livekit_protocol::RpcError wire;
  wire.code = code;
  wire.message = message;
  wire.data = data.value_or(std::string());
  return wire;
}

}  // namespace livekit::room
