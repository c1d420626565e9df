#pragma once
// The signal client: joins a LiveKit server, sends requests through the lifecycle's current
// stream (queueing what must survive a reconnection), and closes.
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "client/lifecycle.h"
#include "client/signal_error.h"
#include "client/signal_options.h"
#include "client/signal_stream.h"
#include "protocol/livekit_protocol.h"
#include "zorv_rt/async_mutex.h"
#include "zorv_rt/async_rwlock.h"
#include "zorv_rt/clock.h"
#include "zorv_rt/mpsc_unbounded.h"
#include "zorv_rt/task.h"

namespace livekit::signal_client {

// What the client task hands the session, in order.
struct SignalEvent {
  struct Message {
    ResponsePtr message;
  };
  struct Close {
    std::string reason;  // "ping timeout" or "stream closed"
  };
  std::variant<Message, Close> event;
};
// Debug text of an event; credentials inside messages are shown redacted.
std::string debug_text(const SignalEvent& event);

using SignalEventSender = zorv_rt::mpsc::UnboundedSender<SignalEvent>;
using SignalEventReceiver = zorv_rt::mpsc::UnboundedReceiver<SignalEvent>;

// Whether a request kind is never queued (offer, answer, trickle, leave, sync_state, simulate).
bool is_pass_through(const livekit_protocol::SignalRequest& request);

class SignalClient : public std::enable_shared_from_this<SignalClient> {
 public:
  struct Connected;

  // Joins: opens the stream (v1, falling back to v0 on a 404), explains a refusal with the
  // validate request, and waits for the join response.
  static boost::asio::awaitable<std::expected<Connected, SignalError>> connect(
      std::string url, std::string token, SignalOptions options,
      std::optional<livekit_protocol::SessionDescription> publisher_offer = std::nullopt);

  // The server's reason for a refused open, from the validate address; nullopt when it gives none.
  static boost::asio::awaitable<std::optional<SignalError>> validate(std::string connect_address, std::string token,
                                                                     std::chrono::nanoseconds time_limit);

  // Writes the request now, queues it, or drops it (pass-through kinds), as the lifecycle
  // says. Never fails to the caller.
  boost::asio::awaitable<void> send(livekit_protocol::SignalRequest request);
  // Sends every queued request on `transport`, in order; failures are logged and lost.
  boost::asio::awaitable<void> flush_queue(SignalStream& transport);
  // Disconnecting, close the stream, Closed; then waits for the client task.
  boost::asio::awaitable<void> close();

  // Resumes the participant on a new stream: closes the client, opens the resume address,
  // waits for the server's ReconnectResponse (join_time_limit) and restarts the client task
  // with `events`. The lifecycle stays Reconnecting with the new stream until the caller
  // applies Reconnected.
  boost::asio::awaitable<std::expected<livekit_protocol::ReconnectResponse, SignalError>> resume(
      int32_t reconnect_reason, SignalEventSender events);

  // Starts the client task on `responses`; the client keeps its handle for close().
  void spawn_client_task(ResponseReceiver responses, SignalEventSender events);

  const livekit_protocol::JoinResponse& join_response() const { return join_response_; }
  const std::string& server_url() const { return server_url_; }
  const SignalOptions& options() const { return options_; }
  bool single_peer_connection() const { return single_peer_connection_; }
  std::string token() const;
  void set_token(std::string token);

  // The lifecycle, for the session's reconnect: take the lock, then read or step the state.
  zorv_rt::AsyncRwLock& lifecycle_lock() { return lifecycle_lock_; }
  SignalLifecycleState& lifecycle_state() { return lifecycle_; }
  size_t queued_requests_for_testing();

  SignalClient(livekit_protocol::JoinResponse join, std::string url, std::string token, SignalOptions options,
               SignalLifecycleState lifecycle, bool single_peer_connection);

 private:
  friend boost::asio::awaitable<void> signal_client_task(std::shared_ptr<SignalClient>, SignalEventSender,
                                                         ResponseReceiver);
  boost::asio::awaitable<void> queue_or_drop(livekit_protocol::SignalRequest request, std::string_view reason);

  livekit_protocol::JoinResponse join_response_;
  std::string server_url_;
  SignalOptions options_;
  bool single_peer_connection_;

  mutable std::mutex token_mutex_;
  std::string token_;

  zorv_rt::AsyncRwLock lifecycle_lock_;
  SignalLifecycleState lifecycle_;  // guarded by lifecycle_lock_

  zorv_rt::AsyncMutex queue_mutex_;
  std::deque<livekit_protocol::SignalRequest> request_queue_;  // guarded by queue_mutex_

  std::mutex task_mutex_;
  std::optional<zorv_rt::JoinHandle<void>> task_;
};

struct SignalClient::Connected {
  std::shared_ptr<SignalClient> client;
  livekit_protocol::JoinResponse join_response;
  ResponseReceiver responses;
};

// The server's answer to a resume: the first Reconnect message within `limit` (others are
// dropped with a warning); a Leave is the LeaveRequest error.
boost::asio::awaitable<std::expected<livekit_protocol::ReconnectResponse, SignalError>> await_reconnect_response(
    ResponseReceiver& responses, zorv_rt::Duration limit);

// The client's background task: forwards the server's messages, keeps the connection alive
// with pings, stores refreshed tokens, and reports a dead connection.
boost::asio::awaitable<void> signal_client_task(std::shared_ptr<SignalClient> client, SignalEventSender events,
                                                ResponseReceiver responses);

}  // namespace livekit::signal_client
