#include "client/signal_stream.h"

#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "client/connect_address.h"
#include "client/hard_deadline.h"
#include "client/transport/network_transport.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/time.h"

namespace livekit::signal_client {

namespace asio = boost::asio;
namespace lp = livekit_protocol;

namespace {

constexpr std::string_view kTarget = "livekit_signaling::signal_stream";

// Shuts the connection when a write takes longer than its limit; aborted once it completes.
class WriteWatchdog {
 public:
  WriteWatchdog(std::shared_ptr<WebSocketConnection> conn, std::chrono::nanoseconds limit)
      : fired_(std::make_shared<std::atomic<bool>>(false)),
        task_(zorv_rt::spawn(watch(std::move(conn), limit, fired_), "signal write watchdog")) {}
  ~WriteWatchdog() { task_.abort(); }
  bool fired() const { return fired_->load(); }

 private:
  static asio::awaitable<void> watch(std::shared_ptr<WebSocketConnection> conn, std::chrono::nanoseconds limit,
                                     std::shared_ptr<std::atomic<bool>> fired) {
    co_await zorv_rt::sleep(limit);
    fired->store(true);
    zorv_rt::logger(kTarget)->warn("websocket write did not finish within {} ms; closing the connection",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    conn->abort();
  }

  std::shared_ptr<std::atomic<bool>> fired_;
  zorv_rt::JoinHandle<void> task_;
};

// Operations on the connection report cancellation as an error value; a task that was
// aborted must stop instead of acting on it.
asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> signal_send_task(zorv_rt::mpsc::Receiver<StreamCommand> rx,
                                       std::shared_ptr<WebSocketConnection> conn, StreamSettings settings) {
  for (;;) {
    auto cmd = co_await rx.recv();
    if (!cmd || std::holds_alternative<StreamCommand::Close>(cmd->command)) break;
    auto& send = std::get<StreamCommand::Send>(cmd->command);
    lp::SignalRequest request;
    request.message = std::move(send.request);
    lp::Bytes bytes = lp::encode_signal_request(request);
    std::expected<void, TransportError> written;
    bool timed_out = false;
    {
      WriteWatchdog watchdog(conn, settings.write_time_limit);
      written = co_await conn->send(std::move(bytes));
      timed_out = watchdog.fired();
    }
    co_await throw_if_cancelled();  // aborted mid-write: the reply slot goes unanswered
    if (written) {
      (void)std::move(send.reply).send(SendReply{});
      continue;
    }
    auto error = timed_out ? TransportError::timeout() : written.error();
    (void)std::move(send.reply).send(std::unexpected(signal_error_from_transport(error)));
    break;
  }
  co_await conn->close();
  // The connection handle and the receiver (which ends the channel for every sender) go here.
}

asio::awaitable<void> signal_recv_task(std::shared_ptr<WebSocketConnection> conn, zorv_rt::mpsc::Sender<StreamCommand> req_tx,
                                       zorv_rt::mpsc::UnboundedSender<ResponsePtr> resp_tx) {
  auto log = zorv_rt::logger(kTarget);
  std::optional<zorv_rt::mpsc::UnboundedSender<ResponsePtr>> responses(std::move(resp_tx));
  for (;;) {
    auto r = co_await conn->receive();
    co_await throw_if_cancelled();  // an abort ends the task without the close command
    if (!r) {
      log->error("websocket recv error: {}", r.error().debug());
      break;
    }
    if (!*r) break;  // the server ended the stream
    const std::string& payload = **r;
    auto decoded = lp::decode_signal_response(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    if (!decoded) {
      log->error("failed to decode SignalResponse: {}", decoded.error().log_form());
      continue;
    }
    if (!decoded->message) continue;
    (void)responses->send(std::make_unique<SignalResponseMessage>(std::move(*decoded->message)));
  }
  std::optional<zorv_rt::mpsc::Sender<StreamCommand>> requests(std::move(req_tx));
  // Commands are built before the co_await: GCC 12 destroys aggregate temporaries of a
  // co_await expression twice.
  StreamCommand close_command{StreamCommand::Close{}};
  (void)co_await requests->send(std::move(close_command));
  responses.reset();  // the owner's receiver ends first
  conn.reset();
  requests.reset();
}

}  // namespace

SignalStream::SignalStream(zorv_rt::mpsc::Sender<StreamCommand> tx, std::optional<zorv_rt::JoinHandle<void>> recv_task,
                           std::optional<zorv_rt::JoinHandle<void>> send_task, StreamSettings settings,
                           std::shared_ptr<WebSocketConnection> connection)
    : tx_(std::move(tx)),
      recv_task_(std::move(recv_task)),
      send_task_(std::move(send_task)),
      settings_(settings),
      connection_(std::move(connection)) {}

SignalStream::~SignalStream() {
  tx_.reset();
  // A stream let go without close() still ends: the receive task holds a request sender, so
  // without it the send task would wait, and the WebSocket stay open, for as long as the server
  // keeps it. Once both senders are gone the send task closes the WebSocket with its handshake.
  if (recv_task_) recv_task_->abort();
  recv_task_.reset();
  send_task_.reset();
  connection_.reset();
}

SignalTransport SignalStream::detached_for_testing() {
  auto [tx, rx] = zorv_rt::mpsc::channel<StreamCommand>(kRequestCapacity);
  return SignalTransport(new SignalStream(std::move(tx), std::nullopt, std::nullopt, {}, nullptr));
}

std::pair<SignalTransport, ResponseReceiver> SignalStream::create(std::shared_ptr<WebSocketConnection> connection,
                                                                  StreamSettings settings) {
  auto [resp_tx, resp_rx] = zorv_rt::mpsc::unbounded_channel<ResponsePtr>();
  auto [req_tx, req_rx] = zorv_rt::mpsc::channel<StreamCommand>(kRequestCapacity);
  auto send_task = zorv_rt::spawn(signal_send_task(std::move(req_rx), connection, settings), "signal_send_task");
  auto recv_task =
      zorv_rt::spawn(signal_recv_task(connection, zorv_rt::mpsc::Sender<StreamCommand>(req_tx), std::move(resp_tx)),
                     "signal_recv_task");
  SignalTransport stream(
      new SignalStream(std::move(req_tx), std::move(recv_task), std::move(send_task), settings, std::move(connection)));
  return {std::move(stream), std::move(resp_rx)};
}

asio::awaitable<std::expected<std::pair<SignalTransport, ResponseReceiver>, SignalError>> SignalStream::connect(
    std::string url, std::string token, std::chrono::nanoseconds time_limit, StreamSettings settings) {
  auto log = zorv_rt::logger(kTarget);
  if (log->should_log(spdlog::level::info)) log->info("connecting to {}", loggable_url(url));
  if (!token_fits_header(token)) co_return std::unexpected(SignalError::token_format());

  auto transport = shared_websocket_transport();
  auto headers = auth_headers(token);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time_limit);
  // The open runs as a task of its own so that the deadline holds even while a name lookup
  // hangs; a limit past the clock's range means none.
  auto opened = co_await with_hard_deadline(time_limit, transport->open_websocket(url, std::move(headers), ms),
                                            "signal connect");
  if (!opened) co_return std::unexpected(SignalError::timeout("signal connection timed out"));
  if (!*opened) co_return std::unexpected(signal_error_from_transport(opened->error()));
  co_return create(std::move(**opened), settings);
}

asio::awaitable<std::expected<void, SignalError>> SignalStream::send(lp::SignalRequest::Message request) {
  auto [reply_tx, reply_rx] = zorv_rt::oneshot::channel<SendReply>();
  if (tx_) {
    // A command that comes back undelivered is dropped here, its reply slot with it.
    StreamCommand command{StreamCommand::Send{std::move(request), std::move(reply_tx)}};
    (void)co_await tx_->send(std::move(command));
  } else {
    auto dropped = std::move(reply_tx);
  }
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(SignalError::send_error());
  co_return std::move(*reply);
}

asio::awaitable<void> SignalStream::close(SignalTransport stream, bool send_close_command) {
  if (!stream) co_return;
  if (send_close_command && stream->tx_) {
    StreamCommand command{StreamCommand::Close{}};
    (void)co_await stream->tx_->send(std::move(command));
  }
  stream->tx_.reset();
  // Aborting the receive task abandons its read without cancelling it on the WebSocket: a
  // cancelled read would leave the stream failed, losing the writes still queued and the
  // closing handshake. The pending read ends with that handshake.
  if (stream->recv_task_) {
    stream->recv_task_->abort();
    (void)co_await stream->recv_task_->join();
  }
  if (stream->send_task_) {
    auto ended = co_await zorv_rt::timeout(stream->settings_.close_task_timeout, stream->send_task_->join());
    if (!ended) {
      stream->send_task_->abort();
      (void)co_await stream->send_task_->join();
      if (stream->connection_) stream->connection_->abort();
    }
  }
  stream->recv_task_.reset();
  stream->send_task_.reset();
  stream->connection_.reset();
}

}  // namespace livekit::signal_client
