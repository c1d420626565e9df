#pragma once
// The error value of a procedure call between participants, its built-in codes and the
// byte limits that keep errors and payloads inside one data packet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/data_stream.h"

namespace livekit::room {

inline constexpr std::size_t MAX_MESSAGE_BYTES = 256;
inline constexpr std::size_t MAX_DATA_BYTES = 15'360;
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 15'360;

enum class RpcErrorCode : std::uint32_t {
  UnsupportedMethod = 1400,
  RecipientNotFound = 1401,
  RequestPayloadTooLarge = 1402,
  UnsupportedServer = 1403,
  UnsupportedVersion = 1404,
  ApplicationError = 1500,
  ConnectionTimeout = 1501,
  ResponseTimeout = 1502,
  RecipientDisconnected = 1503,
  ResponsePayloadTooLarge = 1504,
  SendFailed = 1505,
};

// The fixed message of a built-in code; these texts reach other participants unchanged.
std::string_view rpc_error_message(RpcErrorCode code);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character
// boundary.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

struct RpcError {
  std::uint32_t code = 0;
  std::string message;
  std::optional<std::string> data;

  static RpcError make(std::uint32_t code, std::string_view message, std::optional<std::string_view> data);
  static RpcError built_in(RpcErrorCode code, std::optional<std::string_view> data = std::nullopt);
  static RpcError from_proto(const livekit_protocol::RpcError& wire);
  livekit_protocol::RpcError to_proto() const;

  bool operator==(const RpcError&) const = default;
};

}  // namespace livekit::room
