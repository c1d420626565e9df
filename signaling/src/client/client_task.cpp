// The client's background task: forwarding, keep-alive pings, the ping timeout, refreshed
// tokens, and the report of a dead connection.
#include "client/signal_client.h"

#include <limits>

#include "zorv_rt/log.h"
#include "zorv_rt/interval.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::signal_client {

namespace asio = boost::asio;
namespace lp = livekit_protocol;

namespace {

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A pong carries whatever the server put in it: the round-trip time saturates instead of
// overflowing.
int64_t saturating_difference(int64_t now, int64_t then) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(now, then, &difference))
    return then < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return difference;
}

auto& log() {
  static auto logger = zorv_rt::logger("livekit_signaling");
  return logger;
}

}  // namespace

asio::awaitable<void> signal_client_task(std::shared_ptr<SignalClient> client, SignalEventSender events,
                                         ResponseReceiver responses) {
  using namespace std::chrono;
  const auto& join = client->join_response();
  // Without a positive interval and timeout from the server there is no keep-alive: a zero
  // period would ping in a tight loop and a zero timeout would end the stream at once.
  const bool keep_alive = join.ping_interval > 0 && join.ping_timeout > 0;
  const zorv_rt::Duration interval = seconds(keep_alive ? join.ping_interval : 1);
  const zorv_rt::Duration ping_timeout = seconds(keep_alive ? join.ping_timeout : 0);
  auto clock = zorv_rt::current_clock();
  zorv_rt::Interval pings(interval);  // the first tick is due at once
  zorv_rt::Instant deadline = keep_alive ? clock->now() + ping_timeout : zorv_rt::Instant::max();
  int64_t rtt = 0;
  std::string reason;

  for (;;) {
    auto ready = co_await zorv_rt::select(responses, zorv_rt::when(keep_alive, pings),
                                          zorv_rt::when(keep_alive, zorv_rt::Deadline(clock, deadline)));
    if (ready.index() == 2) {
      reason = "ping timeout";
      break;
    }
    if (ready.index() == 1) {
      lp::SignalRequest ping;
      ping.message = lp::SignalRequest::PingReq{lp::Ping{wall_ms(), rtt}};
      co_await client->send(std::move(ping));
      continue;
    }
    auto& received = std::get<0>(ready);
    if (!received) {
      reason = "stream closed";
      break;
    }
    ResponsePtr message = std::move(*received);
    if (auto* pong = std::get_if<lp::SignalResponse::PongResp>(message.get())) {
      rtt = saturating_difference(wall_ms(), pong->value.last_ping_timestamp);
    } else if (auto* refreshed = std::get_if<lp::SignalResponse::RefreshToken>(message.get())) {
      // An empty token would make every later resume fail its authentication: keep the one held.
      if (refreshed->value.empty()) {
        log()->warn("ignoring an empty refreshed token; keeping the current one");
      } else {
        client->set_token(refreshed->value);
      }
    }
    if (keep_alive) deadline = clock->now() + ping_timeout;
    (void)events.send(SignalEvent{SignalEvent::Message{std::move(message)}});
  }

  (void)events.send(SignalEvent{SignalEvent::Close{reason}});
  SignalTransport transport;
  {
    auto guard = co_await client->lifecycle_lock().write();
    auto out = SignalLifecycle::apply(client->lifecycle_state(), SignalLifecycleInput(SignalLifecycleInputKind::TransportFailed));
    transport = std::move(out.handed_back);
  }
  if (transport) co_await SignalStream::close(std::move(transport), true);
}

}  // namespace livekit::signal_client
