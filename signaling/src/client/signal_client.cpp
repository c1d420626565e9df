/*
 * Joins a server over a WebSocket stream and then routes requests according to a lifecycle state
 * that also owns the stream. connect() builds the client and returns the response receiver, which
 * the caller passes to spawn_client_task(). send() holds the lifecycle lock for reading and either
 * writes, queues or drops, while close() takes it for writing to remove the stream. The request
 * queue, the token and the task handle each have a mutex of their own. The lifecycle lock is taken
 * before the queue mutex.
 */
#include "client/signal_client.h"


#include "client/connect_address.h"
#include "client/hard_deadline.h"
#include "client/http_status.h"
#include "client/transport/network_transport.h"
#include "zorv_rt/check.h"
#include "zorv_rt/debug_fmt.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/time.h"

namespace livekit::signal_client {

namespace asio = boost::asio;
namespace lp = livekit_protocol;

namespace {

constexpr std::string_view kTarget = "livekit_signaling";

StreamSettings stream_settings(const SignalOptions& o) { return {o.write_time_limit, o.close_task_timeout}; }

// Waits for the first Join member; other messages are dropped.
asio::awaitable<std::expected<lp::JoinResponse, SignalError>> wait_for_join(ResponseReceiver& responses,
                                                                           std::chrono::nanoseconds limit) {
  auto start = zorv_rt::now();
  // Comparing with the room left on the clock avoids overflow: a limit of nanoseconds::max() gives
  // the latest instant, while 5 s gives start + 5 s.
  auto deadline = limit > zorv_rt::Instant::max() - start ? zorv_rt::Instant::max() : start + limit;
  for (;;) {
    // Recomputed for each message, so a steady flow of other messages cannot prolong the wait.
    auto left = deadline - zorv_rt::now();
    if (left <= std::chrono::nanoseconds::zero())
      co_return std::unexpected(SignalError::timeout("failed to receive livekit_protocol::JoinResponse"));
    // Two layers: the outer one is empty when time ran out, the inner one when the channel ended.
    auto next = co_await zorv_rt::timeout(left, responses.recv());
    if (!next) co_return std::unexpected(SignalError::timeout("failed to receive livekit_protocol::JoinResponse"));
    if (!*next) co_return std::unexpected(SignalError::closed());
    if (auto* join = std::get_if<lp::SignalResponse::Join>(next->value().get())) co_return std::move(join->value);
  }
}

}  // namespace

bool is_pass_through(const lp::SignalRequest& request) {
  // An empty optional has nothing to visit, so it is answered first.
  if (!request.message) return false;
  using R = lp::SignalRequest;
  // The test is by exact type, so a request kind added to the protocol is queued unless it is
  // listed here as well.
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        return std::is_same_v<T, R::Offer> || std::is_same_v<T, R::Answer> || std::is_same_v<T, R::Trickle> ||
               std::is_same_v<T, R::Leave> || std::is_same_v<T, R::SyncState> || std::is_same_v<T, R::Simulate>;
      },
      *request.message);
}

// connect() passes a lifecycle that already owns the open stream. The url is the one the caller
// gave, without connect parameters, because resume() builds a new address from it.
SignalClient::SignalClient(lp::JoinResponse join, std::string url, std::string token, SignalOptions options,
                           SignalLifecycleState lifecycle, bool single_peer_connection)
    : join_response_(std::move(join)),
      server_url_(std::move(url)),
      options_(std::move(options)),
      single_peer_connection_(single_peer_connection),
      token_(std::move(token)),
      lifecycle_(std::move(lifecycle)) {}

// Returns a copy, since set_token() may replace the string once the mutex is released.
std::string SignalClient::token() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

void SignalClient::set_token(std::string token) {
  std::lock_guard lock(token_mutex_);
  // After the swap the parameter holds the old token, which is freed after the mutex is released.
  token_.swap(token);
}

// Repeats the refused address as a plain GET with the same token, because the HTTP answer can
// carry a body that explains the refusal. A 401 becomes a Client error with that body, a 503 a
// Server error, and a 200 gives nullopt.
asio::awaitable<std::optional<SignalError>> SignalClient::validate(std::string connect_address, std::string token,
                                                                    std::chrono::nanoseconds time_limit) {
  auto http = shared_http_transport();
  auto answer = co_await with_hard_deadline(
      time_limit, http->http_request("GET", validate_url(connect_address), auth_headers(token), std::nullopt),
      "signal validate");
  // A timeout or a failed request explains nothing, so the caller keeps its original error.
  if (!answer || !*answer) co_return std::nullopt;
  const HttpResponse& res = **answer;
  uint16_t status = clamp_http_status(res.status);
  if (status >= 400 && status <= 499) co_return SignalError::client(status, http_body_text(res.body));
  if (status >= 500 && status <= 599) co_return SignalError::server(status, http_body_text(res.body));
  co_return std::nullopt;
}

asio::awaitable<std::expected<SignalClient::Connected, SignalError>> SignalClient::connect(
    std::string url, std::string token, SignalOptions options, std::optional<lp::SessionDescription> publisher_offer) {
  auto log = zorv_rt::logger(kTarget);
  SignalLifecycleState lifecycle;  // Connecting
  const bool use_v1 = options.single_peer_connection;
  const char* path = use_v1 ? "v1" : "v0";

  // The lambda captures by reference and is awaited while connect()'s locals are alive; running it
  // detached would leave those references dangling. The bool in its result is the mode that really
  // opened.
  auto attempt = [&]() -> asio::awaitable<std::expected<std::tuple<SignalTransport, ResponseReceiver, bool>, SignalError>> {
    auto first = connect_url(url, options, use_v1, false, std::nullopt, "", publisher_offer ? &*publisher_offer : nullptr);
    if (!first) co_return std::unexpected(first.error());
    auto opened = co_await SignalStream::connect(*first, token, options.connect_time_limit, stream_settings(options));
    if (opened) {
      if (log->should_log(spdlog::level::debug))
        log->debug("signal connection successful: path={}, single_pc_mode={}", path, use_v1 ? "true" : "false");
      co_return std::tuple{std::move(opened->first), std::move(opened->second), use_v1};
    }
    SignalError e = opened.error();
    log->warn("signal connection failed on {} path: {}", path, e.debug());
    // validate() would need the same unusable token in its headers, so the error is returned as it
    // is.
    if (e.kind() == SignalErrorKind::TokenFormat) co_return std::unexpected(e);
    // Only a 404 on v1 leads to the fallback. A 401 on v1, or a 404 when v0 was tried first, goes
    // to validate().
    if (!(e.kind() == SignalErrorKind::Handshake && e.status() == 404 && use_v1)) {
      auto reason = co_await validate(*first, token, options.validate_time_limit);
      co_return std::unexpected(reason.value_or(e));
    }
    log->warn("v1 path not found (404), falling back to v0 path");
    // The publisher offer is left out of the v0 address, so after a fallback the caller's offer
    // has not been sent.
    auto second = connect_url(url, options, false, false, std::nullopt, "", nullptr);
    if (!second) co_return std::unexpected(second.error());
    auto fallback = co_await SignalStream::connect(*second, token, options.connect_time_limit, stream_settings(options));
    if (fallback) co_return std::tuple{std::move(fallback->first), std::move(fallback->second), false};
    SignalError e2 = fallback.error();
    log->error("v0 fallback also failed: {}", e2.debug());
    if (e2.kind() == SignalErrorKind::TokenFormat) co_return std::unexpected(e2);
    // Asks about the v0 address, the one that failed last.
    auto reason = co_await validate(*second, token, options.validate_time_limit);
    co_return std::unexpected(reason.value_or(e2));
  };

  auto opened = co_await attempt();
  if (!opened) {
    (void)SignalLifecycle::apply(lifecycle, SignalLifecycleInput(SignalLifecycleInputKind::ConnectFailed));
    co_return std::unexpected(opened.error());
  }
  auto [transport, responses, single_pc] = std::move(*opened);
  // Messages behind the Join stay in the receiver and reach the caller through Connected.
  auto join = co_await wait_for_join(responses, options.join_time_limit);
  if (!join) {
    // Released without a close command: the stream ends its tasks and closes the WebSocket.
    transport.reset();
    (void)SignalLifecycle::apply(lifecycle, SignalLifecycleInput(SignalLifecycleInputKind::ConnectFailed));
    co_return std::unexpected(join.error());
  }
  // From here the lifecycle owns the stream, and the local transport is empty.
  auto step = SignalLifecycle::apply(lifecycle, SignalLifecycleInput(SignalLifecycleInputKind::ConnectComplete, std::move(transport)));
  ZORV_CHECK(step.accepted, "a fresh machine is Connecting and accepts its transport");
  // The join response is copied because both the client and Connected keep one. A shared_ptr is
  // required, since spawn_client_task() calls shared_from_this().
  auto client = std::make_shared<SignalClient>(*join, url, token, std::move(options), std::move(lifecycle), single_pc);
  co_return Connected{std::move(client), std::move(*join), std::move(responses)};
}

asio::awaitable<void> SignalClient::queue_or_drop(lp::SignalRequest request, std::string_view reason) {
  if (is_pass_through(request)) {
    zorv_rt::logger(kTarget)->warn("dropping pass-through signal: {}", reason);
    co_return;
  }
  auto guard = co_await queue_mutex_.lock();
  request_queue_.push_back(std::move(request));
}

asio::awaitable<void> SignalClient::flush_queue(SignalStream& transport) {
  // Held across the sends, so a concurrent send() waits here until the older requests are written,
  // and its own request follows them.
  auto guard = co_await queue_mutex_.lock();
  std::deque<lp::SignalRequest> queued;
  queued.swap(request_queue_);
  for (auto& request : queued) {
    if (!request.message) continue;
    auto sent = co_await transport.send(std::move(*request.message));
    if (!sent) zorv_rt::logger(kTarget)->error("failed to send queued signal: {}", sent.error().to_string());
  }
}

asio::awaitable<void> SignalClient::send(lp::SignalRequest request) {
  // The read lock keeps the stream alive during the write, as close() needs the write lock to take
  // it out. Several sends may hold it at once.
  auto guard = co_await lifecycle_lock_.read();
  SignalStream* target = nullptr;
  if (lifecycle_.kind == SignalLifecycleStateKind::Connected && lifecycle_.transport) {
    // Queued requests go first to preserve their order.
    co_await flush_queue(*lifecycle_.transport);
    target = lifecycle_.transport.get();
  } else if (lifecycle_.kind == SignalLifecycleStateKind::Reconnecting && lifecycle_.transport && is_pass_through(request)) {
    // While reconnecting, the queue is not flushed; only pass-through kinds use the new stream.
    target = lifecycle_.transport.get();
  }
  if (!target || !request.message) {
    co_await queue_or_drop(std::move(request), "no confirmed transport");
    co_return;
  }
  // Sends a copy, so that the request is still whole if it has to be queued after a failure.
  auto sent = co_await target->send(*request.message);
  if (!sent) co_await queue_or_drop(std::move(request), "send failed");
}

asio::awaitable<void> SignalClient::close() {
  SignalTransport transport;
  bool accepted = false;
  {
    // The lock covers only the state change. The stream is closed after its release, so send() is
    // not blocked for the length of the closing.
    auto guard = co_await lifecycle_lock_.write();
    auto out = SignalLifecycle::apply(lifecycle_, SignalLifecycleInput(SignalLifecycleInputKind::Close));
    accepted = out.accepted;
    transport = std::move(out.handed_back);
  }
  if (accepted) {
    if (transport) co_await SignalStream::close(std::move(transport), true);
    auto guard = co_await lifecycle_lock_.write();
    (void)SignalLifecycle::apply(lifecycle_, SignalLifecycleInput(SignalLifecycleInputKind::CloseComplete));
  }
  std::optional<zorv_rt::JoinHandle<void>> task;
  {
    // The handle is moved out because a std::mutex must not be held across a co_await. A second
    // close() finds the slot empty and does not join twice.
    std::lock_guard lock(task_mutex_);
    task.swap(task_);
  }
  // Runs even when the lifecycle rejected the close. The client task must not call close() itself,
  // or it would wait for its own end.
  if (task) (void)co_await task->join();
}

void SignalClient::spawn_client_task(ResponseReceiver responses, SignalEventSender events) {
  // The task holds a shared_ptr, so the client lives at least as long as the task.
  auto handle = zorv_rt::spawn(signal_client_task(shared_from_this(), std::move(events), std::move(responses)),
                               "signal_client_task");
  std::lock_guard lock(task_mutex_);
  // Replaces any earlier handle without joining it, hence the close() at the start of resume().
  task_.emplace(std::move(handle));
}

size_t SignalClient::queued_requests_for_testing() {
  auto guard = queue_mutex_.try_lock();
  // Also 0 when the mutex is busy, so 0 does not prove that the queue is empty.
  return guard ? request_queue_.size() : 0;
}

std::string debug_text(const SignalEvent& event) {
  if (auto* m = std::get_if<SignalEvent::Message>(&event.event))
    return "Message(" + (m->message ? lp::to_text(*m->message) : std::string("None")) + ")";
  // The reason is quoted, as in Close("ping timeout"); a null message above prints as
  // Message(None).
  return "Close(" + zorv_rt::debug_str(std::get<SignalEvent::Close>(event.event).reason) + ")";
}

}  // namespace livekit::signal_client
