// One connection of another program: reads its JSON-RPC lines, runs each request as a task
// of its own, writes answers and notifications through a writer task, and cleans up when the
// program goes. Also the operations other parts use to reach connections.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ipc/state.h"
#include "zorv_platform/pipe.h"

namespace zorv_lib::ipc {

// The longest message, its line feed counted.
inline constexpr std::size_t kMaxMessage = 65'536;
// Requests of one connection that run at once; the next line waits unread.
inline constexpr std::size_t kMaxRequestsInFlight = 64;

boost::asio::awaitable<void> ipc_connection(std::optional<std::string> program, std::shared_ptr<IpcState> state,
                                            zorv_platform::pipe::Stream stream);

// Queues `text` for connection `id`; dropped when it is gone.
void send_to_connection(IpcState& state, std::uint64_t id, std::string text);

// Keeps `value` as the topic's state and, when it changed, notifies every let-in connection
// subscribed to `topic`.
void broadcast_state(IpcState& state, std::mutex& topic_mutex, Json& topic_state, std::string_view topic,
                     std::string_view method, const Json& value);

// Hands the web application's reply to the forwarded call `id`, if one still waits.
void route_ui_reply(IpcState& state, std::uint64_t id, UiReply reply);

}  // namespace zorv_lib::ipc
