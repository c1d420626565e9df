// The JSON-RPC methods other programs may call, the scopes that guard them, and the
// forwarding of acting methods to the web application.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ipc/state.h"

namespace zorv_lib::ipc {

inline constexpr std::array<std::string_view, 5> kScopes = {"voice.read", "voice.mute", "voice.join", "screenshare",
                                                            "notifications.read"};

struct MethodScope {
  bool known = false;
  std::optional<std::string_view> scope;  // none: needs no standing
};
MethodScope scope_of_method(std::string_view method);

// The params a forwarded method passes on, or -32602.
std::expected<Json, IpcError> check_method_params(std::string_view method, const Json& params);

boost::asio::awaitable<std::expected<Json, IpcError>> dispatch_rpc(std::shared_ptr<IpcState> state,
                                                                   std::uint64_t connection, std::string method,
                                                                   Json params);

}  // namespace zorv_lib::ipc
