#pragma once
// One signaling connection: a WebSocket with a send task writing requests and a receive task
// reading the server's messages.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "client/lifecycle.h"
#include "client/signal_error.h"
#include "client/transport/websocket_connection.h"
#include "protocol/codec.h"
#include "protocol/livekit_protocol.h"
#include "zorv_rt/mpsc_bounded.h"
#include "zorv_rt/mpsc_unbounded.h"
#include "zorv_rt/oneshot.h"
#include "zorv_rt/task.h"

namespace livekit::signal_client {

// One server message, moved into its own heap value.
using SignalResponseMessage = livekit_protocol::SignalResponse::Message;
using ResponsePtr = std::unique_ptr<SignalResponseMessage>;
using ResponseReceiver = zorv_rt::mpsc::UnboundedReceiver<ResponsePtr>;

using SendReply = std::expected<void, SignalError>;

// What the request channel carries: a request with its reply slot, or "close".
struct StreamCommand {
  struct Send {
    livekit_protocol::SignalRequest::Message request;
    zorv_rt::oneshot::Sender<SendReply> reply;
  };
  struct Close {};
  std::variant<Send, Close> command;
};

struct StreamSettings {
  std::chrono::nanoseconds write_time_limit = std::chrono::seconds(10);
  std::chrono::nanoseconds close_task_timeout = std::chrono::seconds(3);
};

class SignalStream {
 public:
  static constexpr size_t kRequestCapacity = 8;

  // Opens the WebSocket to `url` with the token in the Authorization header, within
  // `time_limit`, and starts both tasks. Must run on a runtime task.
  static boost::asio::awaitable<std::expected<std::pair<SignalTransport, ResponseReceiver>, SignalError>> connect(
      std::string url, std::string token, std::chrono::nanoseconds time_limit, StreamSettings settings = {});

  // Starts the tasks around an open WebSocket.
  static std::pair<SignalTransport, ResponseReceiver> create(std::shared_ptr<WebSocketConnection> connection,
                                                             StreamSettings settings = {});

  // Hands the request to the send task and waits for its verdict; SendError when the send
  // task is gone or ended before answering.
  boost::asio::awaitable<std::expected<void, SignalError>> send(livekit_protocol::SignalRequest::Message request);

  // Closes the stream: queues "close" (when asked), ends the receive task, and gives the
  // send task close_task_timeout to write what is queued and close the WebSocket with its
  // handshake before aborting it and shutting the socket. Either way (flag true or false)
  // the requests queued before the call are written first. Never fails.
  static boost::asio::awaitable<void> close(SignalTransport stream, bool send_close_command);

  // Dropping the stream without close() ends its receive task; the send task then writes what
  // was queued, closes the WebSocket with its handshake and ends.
  ~SignalStream();

  // A stream without tasks or connection, for lifecycle bookkeeping tests.
  static SignalTransport detached_for_testing();

 private:
  SignalStream(zorv_rt::mpsc::Sender<StreamCommand> tx, std::optional<zorv_rt::JoinHandle<void>> recv_task,
               std::optional<zorv_rt::JoinHandle<void>> send_task, StreamSettings settings,
               std::shared_ptr<WebSocketConnection> connection);

  std::optional<zorv_rt::mpsc::Sender<StreamCommand>> tx_;
  std::optional<zorv_rt::JoinHandle<void>> recv_task_;
  std::optional<zorv_rt::JoinHandle<void>> send_task_;
  StreamSettings settings_;
  std::shared_ptr<WebSocketConnection> connection_;  // shut when the send task overruns close
};

}  // namespace livekit::signal_client
