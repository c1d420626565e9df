#include "rtc_engine/rtc_engine.h"

#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::rtc_engine {

namespace asio = boost::asio;
namespace lp = livekit_protocol;
namespace sc = livekit::signal_client;

namespace {

constexpr std::string_view kTarget = "livekit::rtc_engine";

enum class Failure { Other, Auth, Leave };

Failure classify(const EngineError& e) {
  auto* signal = std::get_if<EngineError::Signal>(&e.value());
  if (!signal) return Failure::Other;
  const auto& se = signal->error;
  if (se.kind() == sc::SignalErrorKind::LeaveRequest && se.leave_action() == sc::LeaveAction::Disconnect)
    return Failure::Leave;
  if (se.kind() == sc::SignalErrorKind::Client && (se.status() == 401 || se.status() == 403)) return Failure::Auth;
  return Failure::Other;
}

}  // namespace

asio::awaitable<std::expected<RtcEngine::Connected, EngineError>> RtcEngine::connect(std::string url, std::string token,
                                                                                  EngineOptions options) {
  auto connected = co_await RtcSession::connect(url, token, options.session);
  if (!connected) co_return std::unexpected(connected.error());
  std::shared_ptr<RtcEngine> engine(new RtcEngine(std::move(url), std::move(token), std::move(options)));
  auto channel = zorv_rt::mpsc::unbounded_channel<EngineEvent>();
  engine->events_.emplace(std::move(channel.first));
  engine->session_ = connected->session;
  engine->task_.emplace(zorv_rt::spawn(engine->engine_task(std::move(connected->events)), "engine_task"));
  co_return Connected{engine, std::move(connected->join_response), std::move(channel.second)};
}

asio::awaitable<std::expected<std::shared_ptr<RtcSession>, EngineError>> RtcEngine::session() {
  auto guard = co_await reconnecting_lock_.read();
  if (closed_ || !session_) co_return std::unexpected(EngineError::connection("engine is closed"));
  co_return session_;
}

asio::awaitable<EngineResult> RtcEngine::publish_data(lp::DataPacket packet, DataPacketKind kind) {
  auto session = co_await this->session();
  if (!session) co_return std::unexpected(session.error());
  co_return co_await (*session)->publish_data(std::move(packet), kind);
}

std::optional<EngineEvent> EngineEvent::forwarded(SessionEvent event) {
  return std::visit(
      [](auto&& e) -> std::optional<EngineEvent> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SessionEvent::Close>) {
          return std::nullopt;
        } else {
          return EngineEvent{std::move(e)};
        }
      },
      std::move(event.event));
}

std::optional<EngineError> RtcEngine::last_reconnect_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

asio::awaitable<void> RtcEngine::engine_task(SessionEventReceiver events) {
  auto self = shared_from_this();
  for (;;) {
    auto closing = close_notify_.notified();
    if (closed_) co_return;
    auto ready = co_await zorv_rt::select(events, closing);
    if (ready.index() == 1) co_return;
    auto& event = std::get<0>(ready);
    if (!event) co_return;
    if (auto* close = std::get_if<SessionEvent::Close>(&event->event)) {
      if (close->action == LeaveAction::Disconnect) {
        co_await this->close(close->reason);
        co_return;
      }
      auto recovered = co_await reconnect(*close, events);
      if (!recovered) {
        zorv_rt::logger(kTarget)->error("failed to reconnect to the livekit room");
        {
          std::lock_guard lock(error_mutex_);
          last_error_ = recovered.error();
        }
        co_await this->close(close->reason);
        co_return;
      }
      zorv_rt::logger(kTarget)->info("RtcEngine successfully recovered");
      continue;
    }
    if (auto forwarded = EngineEvent::forwarded(std::move(*event))) (void)events_->send(std::move(*forwarded));
  }
}

asio::awaitable<EngineResult> RtcEngine::reconnect(SessionEvent::Close cause, SessionEventReceiver& events) {
  auto log = zorv_rt::logger(kTarget);
  auto guard = co_await reconnecting_lock_.write();
  bool full_reconnect = cause.action == LeaveAction::Reconnect;
  bool old_closed = false;
  for (uint32_t attempt = 1;; ++attempt) {
    if (attempt > options_.max_attempts)
      co_return std::unexpected(EngineError::connection("failed to reconnect after " + std::to_string(options_.max_attempts)));
    if (closed_) co_return std::unexpected(EngineError::connection("attempt canncelled, engine is closed"));
    std::optional<EngineError> failed;
    if (!full_reconnect) {
      (void)events_->send(EngineEvent{EngineEvent::Resuming{std::nullopt}});
      log->error("resuming connection... attempt: {}", attempt);
      auto resumed = co_await session_->resume(cause.reconnect_reason);
      if (resumed) {
        // The publisher gets an ICE restart when it was ever negotiated.
        auto restarted = co_await session_->publisher()->create_offer(OfferOptions{true, false, false});
        if (restarted) {
          (void)events_->send(EngineEvent{EngineEvent::Resumed{std::nullopt}});
          co_return EngineResult{};
        }
        failed = restarted.error();
      } else {
        failed = resumed.error();
      }
      if (classify(*failed) == Failure::Other) {
        log->error("resuming connection failed: {}", failed->to_string());
        full_reconnect = true;
      }
    } else {
      (void)events_->send(EngineEvent{EngineEvent::Restarting{std::nullopt}});
      log->error("restarting connection... attempt: {}", attempt);
      if (!old_closed) {
        co_await session_->close();
        old_closed = true;
      }
      auto connected = co_await RtcSession::connect(url_, token_, options_.session);
      if (connected) {
        session_ = connected->session;
        events = std::move(connected->events);
        (void)events_->send(
            EngineEvent{EngineEvent::SignalRestarted{std::move(connected->join_response), std::nullopt}});
        (void)events_->send(EngineEvent{EngineEvent::Restarted{std::nullopt}});
        co_return EngineResult{};
      }
      failed = connected.error();
      if (classify(*failed) == Failure::Other) log->error("restarting connection failed: {}", failed->to_string());
    }
    switch (classify(*failed)) {
      case Failure::Auth:
        log->warn("authentication rejected during {} ({}); not retrying", full_reconnect ? "restart" : "resume",
                  failed->to_string());
        co_return std::unexpected(EngineError::connection("authentication failed during reconnect"));
      case Failure::Leave:
        co_return std::unexpected(EngineError::connection(std::string("server requested disconnect during ") +
                                                          (full_reconnect ? "restart" : "resume")));
      case Failure::Other: break;
    }
    auto delay = backoff_delay(attempt, options_.backoff);
    auto sleep = backoff_sleep(delay, std::chrono::system_clock::now());
    auto closing = close_notify_.notified();
    auto timer = zorv_rt::sleep_branch(sleep);
    (void)co_await zorv_rt::select(timer, closing);
  }
}

asio::awaitable<void> RtcEngine::close(DisconnectReason reason) {
  if (closed_.exchange(true)) co_return;
  close_notify_.notify_waiters();
  std::shared_ptr<RtcSession> session;
  {
    auto guard = co_await reconnecting_lock_.read();
    session = session_;
  }
  if (session) co_await session->close();
  (void)events_->send(EngineEvent{EngineEvent::Disconnected{reason}});
}

}  // namespace livekit::rtc_engine
