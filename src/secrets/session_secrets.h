// The session secrets of the web application's accounts, one credential per Matrix user id in
// the system's credential store. The secret is opaque text: never parsed, logged or cached.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/commands.h"
#include "zorv_platform/credentials.h"

namespace zorv_lib::secrets {

inline constexpr std::size_t kLargestUserId = 512;

// The secret of `user_id`, or nothing when it has none; else the error text for the page.
// Each blocks for at most `limit`.
std::expected<std::optional<std::string>, std::string> get_secret(
    std::string_view service, std::string_view user_id,
    std::chrono::milliseconds limit = zorv_platform::credentials::kAnswerLimit);
std::expected<void, std::string> set_secret(
    std::string_view service, std::string_view user_id, std::string secret,
    std::chrono::milliseconds limit = zorv_platform::credentials::kAnswerLimit);
// Succeeds also when there was nothing to delete.
std::expected<void, std::string> delete_secret(
    std::string_view service, std::string_view user_id,
    std::chrono::milliseconds limit = zorv_platform::credentials::kAnswerLimit);

// Told (with the error text) when the credential store cannot be reached at all, so the page
// can say that the sessions stay in its own storage rather than leaving that unsaid.
using StoreUnavailable = std::function<void(const std::string& error)>;

// The bodies of session_secret_get, session_secret_set and session_secret_delete. Each body hands
// its call to a thread of its own and returns: the store's wait (up to `limit`) holds no thread
// of the runtime, and a call the store never answers holds nothing that the program's end waits
// for. The answer comes from that thread.
void register_commands(commands::Dispatcher& dispatcher, std::string service, StoreUnavailable on_unavailable,
                       std::chrono::milliseconds limit = zorv_platform::credentials::kAnswerLimit);

// The event the program emits to its page when the store cannot be reached.
inline constexpr std::string_view kStoreUnavailableEvent = "zorv://secret-store-unavailable";

}  // namespace zorv_lib::secrets
