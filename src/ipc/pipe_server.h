// The server of the local socket: one connection task per admitted program.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ipc/state.h"

namespace zorv_lib::ipc {

// `USER` keeping only letters and digits of any script, hyphen, underscore and full stop;
// empty when absent or not UTF-8.
std::string pipe_user_part(const char* user);

// "$XDG_RUNTIME_DIR/zorv-ipc-<user part>"; none without a runtime folder.
std::optional<std::filesystem::path> pipe_path();

// Serves until the socket can no longer be served, then logs why and ends. Connections
// already taken live on.
boost::asio::awaitable<void> pipe_server(std::shared_ptr<IpcState> state, std::optional<std::filesystem::path> path);

}  // namespace zorv_lib::ipc
