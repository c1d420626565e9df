#pragma once
// One open WebSocket. Its operations may be called from any task: each runs on the
// connection's own strand. One reader and one writer may be outstanding at once.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "client/transport/transport_error.h"

namespace livekit::signal_client {

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  using Executor = boost::asio::strand<boost::asio::any_io_executor>;

  virtual ~WebSocketConnection() = default;
  virtual Executor executor() = 0;
  // Writes one binary message.
  virtual boost::asio::awaitable<std::expected<void, TransportError>> send(std::vector<uint8_t> bytes) = 0;
  // The next message's payload; nullopt at the end of the stream (the peer closed).
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, TransportError>> receive() = 0;
  // The closing handshake, bounded by the connection's own limit; its outcome is ignored.
  virtual boost::asio::awaitable<void> close() = 0;
  // Shuts the socket at once, failing whatever is pending (a write that stalls).
  virtual void abort() = 0;
};

}  // namespace livekit::signal_client
