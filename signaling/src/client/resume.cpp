// The signal client's half of a session resume: a new stream whose address asks the server
// to resume the participant, and the server's ReconnectResponse.
#include "client/connect_address.h"
#include "client/signal_client.h"
#include "zorv_rt/log.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::signal_client {

namespace asio = boost::asio;
namespace lp = livekit_protocol;

namespace {

constexpr std::string_view kTarget = "livekit_signaling";

// The kind of a message: its debug text up to the first '(' or blank.
std::string message_kind(const SignalResponseMessage& m) {
  // The full text includes the payload, so it is cut before logging: a text such as "Pong(3)"
  // leaves "Pong".
  std::string text = lp::to_text(m);
  auto end = text.find_first_of("( ");
  return end == std::string::npos ? text : text.substr(0, end);
}

// Both values are nanosecond durations passed by position, so swapped ones would still compile.
StreamSettings stream_settings(const SignalOptions& o) { return {o.write_time_limit, o.close_task_timeout}; }

}  // namespace

asio::awaitable<std::expected<lp::ReconnectResponse, SignalError>> await_reconnect_response(ResponseReceiver& responses,
                                                                                          zorv_rt::Duration limit) {
  auto clock = zorv_rt::current_clock();
  // One deadline covers the whole loop. Unrelated messages do not extend it: with a 5 s limit, one
  // arriving after 2 s leaves 3 s.
  zorv_rt::Deadline deadline(clock, clock->now() + limit);
  for (;;) {
    auto ready = co_await zorv_rt::select(responses, deadline);
    if (ready.index() == 1)
      co_return std::unexpected(SignalError::timeout("failed to receive livekit_protocol::ReconnectResponse"));
    auto& next = std::get<0>(ready);
    // An empty result means that the response channel ended before the answer came.
    if (!next) co_return std::unexpected(SignalError::closed());
    auto& message = **next;
    if (auto* reconnect = std::get_if<lp::SignalResponse::Reconnect>(&message)) co_return std::move(reconnect->value);
    if (auto* leave = std::get_if<lp::SignalResponse::Leave>(&message)) {
      // The wire value is range-checked before the cast so that LeaveAction holds a named value: 1
      // becomes Resume, 7 becomes Disconnect.
      auto action = static_cast<int32_t>(leave->value.action);
      co_return std::unexpected(SignalError::leave_request(static_cast<int32_t>(leave->value.reason),
                                                           action >= 0 && action <= 2 ? static_cast<LeaveAction>(action)
                                                                                      : LeaveAction::Disconnect));
    }
    zorv_rt::logger(kTarget)->warn("signal message arrived before ReconnectResponse, dropping: {}", message_kind(message));
  }
}

asio::awaitable<std::expected<lp::ReconnectResponse, SignalError>> SignalClient::resume(int32_t reconnect_reason,
                                                                                      SignalEventSender events) {
  // close() takes the lifecycle write lock itself, so it must finish before this function acquires
  // it. It also joins the old client task, which leaves the task slot free for the new one.
  co_await close();
  // Held until the server has answered, so send() calls wait through the connect and join limits
  // instead of seeing a half-built session.
  auto guard = co_await lifecycle_lock_.write();
  auto step = SignalLifecycle::apply(lifecycle_, SignalLifecycleInput(SignalLifecycleInputKind::Reconnect));
  if (!step.accepted)
    co_return std::unexpected(SignalError::invalid_state("resume the signal session from " + debug_text(lifecycle_)));
  if (step.handed_back) co_await SignalStream::close(std::move(step.handed_back), true);

  const std::string sid = join_response_.participant ? join_response_.participant->sid : std::string();
  // Uses the mode that connect() settled on, not the one in the options: after a fallback to v0 it
  // is false even if the options ask for true.
  auto address = connect_url(server_url_, options_, single_peer_connection_, true, reconnect_reason, sid, nullptr);
  if (!address) {
    (void)SignalLifecycle::apply(lifecycle_, SignalLifecycleInput(SignalLifecycleInputKind::ReconnectFailed));
    co_return std::unexpected(address.error());
  }
  // The token is read at this point, so one stored by set_token() since the join is used.
  auto opened = co_await SignalStream::connect(*address, token(), options_.connect_time_limit, stream_settings(options_));
  if (!opened) {
    (void)SignalLifecycle::apply(lifecycle_, SignalLifecycleInput(SignalLifecycleInputKind::ReconnectFailed));
    co_return std::unexpected(opened.error());
  }
  auto response = co_await await_reconnect_response(opened->second, options_.join_time_limit);
  if (!response) {
    // Dropping the stream ends its tasks without a close command.
    opened->first.reset();
    (void)SignalLifecycle::apply(lifecycle_, SignalLifecycleInput(SignalLifecycleInputKind::ReconnectFailed));
    co_return std::unexpected(response.error());
  }
  auto complete = SignalLifecycle::apply(
      lifecycle_, SignalLifecycleInput(SignalLifecycleInputKind::ReconnectComplete, std::move(opened->first)));
  ZORV_CHECK(complete.accepted, "the write lock is held, so the state is still Reconnecting");
  // Waiting send() calls can now run: pass-through kinds go to the new stream, the rest are queued
  // until Reconnected is applied.
  guard.unlock();
  spawn_client_task(std::move(opened->second), std::move(events));
  co_return std::move(*response);
}

}  // namespace livekit::signal_client
