#pragma once
// The engine under a room: it holds the current session, hands the session's events to the
// room, and when a session breaks it resumes it, or restarts with a new one, with a
// randomised growing backoff between attempts, up to a fixed number of attempts.
#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "rtc_engine/reconnect_backoff.h"
#include "rtc_engine/rtc_session.h"
#include "zorv_rt/async_rwlock.h"
#include "zorv_rt/notify.h"

namespace livekit::rtc_engine {

struct EngineOptions {
  SessionOptions session;
  uint32_t max_attempts = 40;
  BackoffOptions backoff;
};

struct EngineEvent {
  struct Session {
    SessionEvent event;  // any session event but Close
  };
  struct Resuming {};
  struct Resumed {};
  struct Restarting {};
  struct Restarted {
    livekit_protocol::JoinResponse join_response;
  };
  struct Disconnected {
    DisconnectReason reason = DisconnectReason::UnknownReason;
  };
  std::variant<Session, Resuming, Resumed, Restarting, Restarted, Disconnected> event;
};
using EngineEventReceiver = zorv_rt::mpsc::UnboundedReceiver<EngineEvent>;

class RtcEngine : public std::enable_shared_from_this<RtcEngine> {
 public:
  struct Connected {
    std::shared_ptr<RtcEngine> engine;
    livekit_protocol::JoinResponse join_response;
    EngineEventReceiver events;
  };
  static boost::asio::awaitable<std::expected<Connected, EngineError>> connect(std::string url, std::string token,
                                                                            EngineOptions options);

  // The current session; waits while a reconnection runs. "engine is closed" after close.
  boost::asio::awaitable<std::expected<std::shared_ptr<RtcSession>, EngineError>> session();
  boost::asio::awaitable<EngineResult> publish_data(livekit_protocol::DataPacket packet, DataPacketKind kind);
  boost::asio::awaitable<void> close(DisconnectReason reason = DisconnectReason::ClientInitiated);

  // The error of the last reconnection that gave up, for tests and logs.
  std::optional<EngineError> last_reconnect_error() const;

 private:
  RtcEngine(std::string url, std::string token, EngineOptions options)
      : url_(std::move(url)), token_(std::move(token)), options_(std::move(options)) {}
  boost::asio::awaitable<void> engine_task(SessionEventReceiver events);
  boost::asio::awaitable<EngineResult> reconnect(SessionEvent::Close cause, SessionEventReceiver& events);

  const std::string url_;
  const std::string token_;
  const EngineOptions options_;
  std::optional<zorv_rt::mpsc::UnboundedSender<EngineEvent>> events_;
  zorv_rt::AsyncRwLock reconnecting_lock_;
  std::shared_ptr<RtcSession> session_;  // guarded by reconnecting_lock_
  std::atomic<bool> closed_{false};
  zorv_rt::Notify close_notify_;
  std::optional<zorv_rt::JoinHandle<void>> task_;
  mutable std::mutex error_mutex_;
  std::optional<EngineError> last_error_;
};

}  // namespace livekit::rtc_engine
