// Letting programs in: pairing with the user's consent, tokens, and the list of connected
// programs with its file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ipc/state.h"

namespace zorv_lib::ipc {

// "pair": asks the user through the web application, waits for the answer, keeps the program.
boost::asio::awaitable<std::expected<Json, IpcError>> pair_program(std::shared_ptr<IpcState> state,
                                                                   std::uint64_t connection, Json params);

// "auth": lets the connection in as the program whose token this is.
std::expected<Json, IpcError> authenticate_token(IpcState& state, const Json& params, std::uint64_t connection);

// Without controls, invisible and direction characters, trimmed; none unless 1 to 48 characters.
std::optional<std::string> sanitize_app_name(std::string_view name);
// A "data:image/png;base64," address of at most 49,152 bytes whose bytes start like a PNG.
bool check_icon(std::string_view icon);
// The known scope names among the texts of `scopes`, in table order, each once.
std::vector<std::string> parse_scopes(const Json& scopes);
// Admits a question when fewer than `limit` were admitted in the last 60 s, and records it.
bool pair_rate_limit(PairLimiter& limiter, std::chrono::steady_clock::time_point now);

// Writes the list to its file; called with `state.apps_mutex` held.
void save_connected_apps(const AppsFile& apps);

}  // namespace zorv_lib::ipc
