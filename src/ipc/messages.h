// JSON-RPC 2.0 messages on the pipe: one compact JSON value per line, keys in ascending
// byte order.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/state.h"

namespace zorv_lib::ipc {

struct RpcRequest {
  std::optional<Json> id;  // none: the request is acted on but never answered
  std::string method;
  Json params;  // always an object
};

struct RpcRequestError {
  IpcError error;
  std::optional<Json> id;  // none: not answered (only "params" errors can be unanswered)
};

// How deeply a message's values may nest; deeper lines are answered as not JSON.
inline constexpr int kMaxDepth = 128;

// The bytes of one line, without its line feed.
std::expected<RpcRequest, RpcRequestError> parse_rpc_request(std::string_view line);

// True for a line of spaces, tabs, line and form feeds and carriage returns only.
bool is_blank_line(std::string_view line);

std::string write_rpc_response(const Json& id, const std::expected<Json, IpcError>& outcome);
std::string encode_rpc_notification(std::string_view method, const Json& params);

// Compact JSON that never holds a raw line feed; bad UTF-8 in a text becomes U+FFFD.
std::string dump_compact(const Json& value);

}  // namespace zorv_lib::ipc
