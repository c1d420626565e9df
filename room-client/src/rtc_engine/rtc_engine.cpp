/*
 * Keeps a room connected: it owns the current session, forwards that session's events to the room
 * and replaces or resumes the session when it breaks. A session Close event goes from engine_task
 * through request_reconnect to reconnect_task, whose loop tries a resume or a restart until one
 * succeeds, the attempts run out or the server refuses. reconnecting_lock_ is held for writing
 * during that run, so calls that need a working session wait for its end. handle_mutex_ guards the
 * short-lived state, such as session_, the flags and the reasons, and is not held across a
 * suspension.
 */
#include "rtc_engine/rtc_engine.h"

#include "client/hard_deadline.h"
#include "utils/handler_watchdog.h"
#include "utils/join_within.h"
#include "zorv_rt/debug_fmt.h"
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

// Sorts a failed attempt into final and retryable. A 401 or 403 from the signal client is Auth,
// and a leave request that asks for a disconnect is Leave; the rest, such as a status of 500 or an
// error that is not a signal error, is Other and tried again.
Failure classify(const EngineError& e) {
  auto* signal = std::get_if<EngineError::Signal>(&e.value());
  if (!signal) return Failure::Other;
  const auto& se = signal->error;
  if (se.kind() == sc::SignalErrorKind::LeaveRequest && se.leave_action() == sc::LeaveAction::Disconnect)
    return Failure::Leave;
  if (se.kind() == sc::SignalErrorKind::Client && (se.status() == 401 || se.status() == 403)) return Failure::Auth;
  return Failure::Other;
}

// Only for errors classified as Leave: std::get throws when the error is not a signal error.
// Values outside 0 to 16 become UnknownReason, so 17 is not cast to a reason the enum may lack.
DisconnectReason leave_reason(const EngineError& e) {
  auto v = std::get<EngineError::Signal>(e.value()).error.leave_reason();
  return v >= 0 && v <= 16 ? static_cast<DisconnectReason>(v) : DisconnectReason::UnknownReason;
}

// Indexed by the variant's index, so the order must be that of SessionEvent::event. The assertion
// below checks the count only; two swapped names would still build and mislabel the watchdog's
// messages.
constexpr std::string_view kSessionEventNames[] = {
    "ParticipantUpdate", "Data", "ChatMessage", "Transcription", "SipDTMF", "RpcRequest", "RpcResponse", "RpcAck",
    "MediaTrack", "SpeakersChanged", "ConnectionQuality", "RoomUpdate", "RoomMoved", "LocalTrackSubscribed", "Close",
    "DataStreamHeader", "DataStreamChunk", "DataStreamTrailer", "DataChannelBufferedAmountLowThresholdChanged",
    "RefreshToken", "TrackMuted", "SubscribedQualityUpdate", "RefreshPublishingLayers", "LocalDataTrackInput",
    "RemoteDataTrackInput"};
static_assert(std::size(kSessionEventNames) == std::variant_size_v<decltype(SessionEvent::event)>);

template <class T>
std::string_view stage_name() {
  if constexpr (std::is_same_v<T, EngineEvent::Resuming>) return "Resuming";
  else if constexpr (std::is_same_v<T, EngineEvent::Resumed>) return "Resumed";
  else if constexpr (std::is_same_v<T, EngineEvent::SignalResumed>) return "SignalResumed";
  else if constexpr (std::is_same_v<T, EngineEvent::Restarting>) return "Restarting";
  else if constexpr (std::is_same_v<T, EngineEvent::Restarted>) return "Restarted";
  else return "SignalRestarted";
}

// Closes a session in a task of its own: a session's tasks hold it, so one let go unclosed would
// run on with its connections and signal stream. Needs a runtime thread.
void close_in_background(std::shared_ptr<RtcSession> session, std::string name) {
  if (session && zorv_rt::Handle::in_runtime())
    zorv_rt::spawn(
        [](std::shared_ptr<RtcSession> s) -> asio::awaitable<void> { co_await s->close(); }(std::move(session)),
        std::move(name))
        .detach();
}

// A session connected by a restart or a first connect that never got installed (the reconnection
// or the connect was dropped on the way) is closed rather than left running with its tasks.
struct UninstalledSession {
  // Whoever installs the session must set this to null; otherwise the destructor closes it on
  // every way out, including a coroutine dropped while suspended.
  std::shared_ptr<RtcSession> session;
  ~UninstalledSession() { close_in_background(std::move(session), "close uninstalled session"); }
};

// The publisher caps the start bitrate of its later offers by how long the connection took.
asio::awaitable<void> record_connection_setup(RtcSession& session, zorv_rt::Duration took) {
  auto setup = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  zorv_rt::logger("livekit::rtc_engine::rtc_session")
      ->info("connection setup took {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(setup).count());
  co_await session.publisher()->set_connection_setup_time(setup);
}

}  // namespace

// Races the session's own wait against a timer. The settle time and the expected counts are passed
// through to the session; a fresh session needs neither, while a resumed one uses both.
asio::awaitable<EngineResult> wait_pc_connection(std::shared_ptr<RtcSession> session, zorv_rt::Duration settle,
                                                 std::optional<RtcSession::PcChangeCounts> expected,
                                                 zorv_rt::Duration limit) {
  auto start = zorv_rt::now();
  auto waiting = zorv_rt::spawn(session->wait_pc_connected(start, settle, expected), "wait_pc_connected");
  auto timer = zorv_rt::sleep_branch(limit);
  auto first = co_await zorv_rt::select(waiting, timer);
  if (first.index() == 1) {
    // The wait is a separate task, so losing the race does not end it by itself.
    waiting.abort();
    auto c = session->pc_change_counts();
    zorv_rt::logger(kTarget)->debug(
        "wait_pc_connection timed out: publisher {} (connected changes {}, others {}), subscriber changes {}/{}",
        static_cast<int>(session->publisher()->peer_connection()->connection_state()), c.publisher_connected,
        c.publisher_other, c.subscriber_connected, c.subscriber_other);
    co_return std::unexpected(EngineError::connection("wait_pc_connection timed out"));
  }
  auto& ended = std::get<0>(first);
  // Two layers of result: the outer one says whether the task ran to its end, the inner one is
  // what the wait found.
  if (!ended) co_return std::unexpected(EngineError::connection("wait_pc_connection ended abnormally"));
  co_return std::move(*ended);
}

RtcEngine::~RtcEngine() {
  // An engine let go without close (its room was dropped unclosed) still ends its session; its
  // engine task ends with the stop sender that goes with it.
  if (!closed_ && engine_task_) close_in_background(std::move(session_), "close dropped engine's session");
}

asio::awaitable<std::expected<RtcEngine::Connected, EngineError>> RtcEngine::connect(std::string url, std::string token,
                                                                                  EngineOptions options) {
  // Taken before the signal connect, so the recorded setup time covers both that and the peer
  // connections.
  const auto started = zorv_rt::now();
  auto connected = co_await RtcSession::connect(url, token, options.session);
  if (!connected) co_return std::unexpected(connected.error());
  // A session whose peer connections never come up, or whose connect is given up before the
  // engine holds it, is closed, not handed out.
  UninstalledSession pending{connected->session};
  const std::optional<RtcSession::PcChangeCounts> no_expectation;
  auto waited = co_await wait_pc_connection(connected->session, zorv_rt::Duration::zero(), no_expectation,
                                            options.connection_wait);
  if (!waited) co_return std::unexpected(waited.error());
  co_await record_connection_setup(*connected->session, zorv_rt::now() - started);
  // The engine takes over here. Nothing suspends between this line and the assignment to session_,
  // so the session cannot be left without an owner by a cancelled connect.
  pending.session = nullptr;
  std::shared_ptr<RtcEngine> engine(new RtcEngine(std::move(options)));
  auto channel = zorv_rt::mpsc::unbounded_channel<EngineEvent>();
  // The channel must exist before the engine task starts, because emit drops events while there is
  // none.
  engine->events_.emplace(std::move(channel.first));
  {
    std::lock_guard lock(engine->handle_mutex_);
    engine->session_ = connected->session;
    engine->start_engine_task(std::move(connected->events));
  }
  co_return Connected{engine, std::move(connected->join_response), std::move(channel.second)};
}

// Called with handle_mutex_ held, as it sets engine_task_. The engine must already be owned by a
// shared_ptr, or weak_from_this would give an empty pointer and the task would end at its first
// event.
void RtcEngine::start_engine_task(SessionEventReceiver events) {
  auto stop = zorv_rt::oneshot::channel<std::monostate>();
  auto handle = zorv_rt::spawn(engine_task(weak_from_this(), std::move(events), std::move(stop.second),
                                           options_.handler_watchdog),
                               "engine_task");
  engine_task_.emplace(EngineTask{std::move(handle), std::move(stop.first)});
}

void RtcEngine::emit(EngineEvent event) {
  // The send result is ignored: a room that no longer listens is no error for the engine.
  if (events_) (void)events_->send(std::move(event));
}

// Waits out a running reconnection, then returns the session that came out of it. The read lock
// ends with the return, so the session may be replaced while the caller uses it. A room that
// awaits this before acknowledging a stage would hold up the reconnection until the ack limit
// passes.
asio::awaitable<std::expected<std::shared_ptr<RtcSession>, EngineError>> RtcEngine::session() {
  auto guard = co_await reconnecting_lock_.read();
  std::lock_guard lock(handle_mutex_);
  if (closed_ || !session_) co_return std::unexpected(EngineError::connection("engine is closed"));
  co_return session_;
}

// Does not wait for a reconnection, so the result can be a session that a restart has already
// closed.
std::shared_ptr<RtcSession> RtcEngine::current_session() const {
  std::lock_guard lock(handle_mutex_);
  return session_;
}

asio::awaitable<EngineResult> RtcEngine::publish_data(lp::DataPacket packet, DataPacketKind kind, bool identity_set) {
  auto session = co_await this->session();
  if (!session) co_return std::unexpected(session.error());
  co_return co_await (*session)->publish_data(std::move(packet), kind, identity_set);
}

asio::awaitable<void> RtcEngine::send_local_data_track_output(data_track::LocalOutput output) {
  auto session = co_await this->session();
  if (!session) co_return;
  co_await (*session)->send_local_data_track_output(std::move(output));
}

// Goes through current_session, so a request can be sent while a reconnection is running, for
// example from the room's handling of a stage. Without a session the request is dropped.
asio::awaitable<void> RtcEngine::send_request(lp::SignalRequest request) {
  auto session = current_session();
  if (session) co_await session->send_request(std::move(request));
}

EngineResult RtcEngine::remove_track(const std::shared_ptr<livekit_ffi::RtpSender>& sender) {
  auto session = current_session();
  if (!session || !sender) return {};
  // The media track's id is the cid its publish waits under; with the entry gone, a late answer
  // finds no waiter.
  if (auto media = sender->track()) session->pending_tracks().remove(media->id());
  if (auto r = session->publisher()->peer_connection()->remove_track(sender); !r) {
    // A closed session (a restart has ended it, or the engine closed) sends nothing any more:
    // its connection refuses the removal, yet the track is no longer sent. A restart publishes
    // only what is still published.
    if (session->closed()) return {};
    return std::unexpected(EngineError::rtc(RtcErrorType::Internal, r.error()));
  }
  return {};
}

asio::awaitable<EngineResult> RtcEngine::mute_track(lp::MuteTrackRequest request) {
  // Held until the request is sent, unlike in session(): a reconnection needs the write lock and
  // so cannot begin between choosing the session and sending on it.
  auto guard = co_await reconnecting_lock_.read();
  std::shared_ptr<RtcSession> session;
  {
    std::lock_guard lock(handle_mutex_);
    if (closed_ || !session_) co_return std::unexpected(EngineError::connection("engine is closed"));
    session = session_;
  }
  lp::SignalRequest r;
  r.message = lp::SignalRequest::Mute{std::move(request)};
  co_await session->send_request(std::move(r));
  co_return EngineResult{};
}

// Returns at once and leaves the waiting to a task. A request made during a reconnection therefore
// reaches the session that follows it, not the broken one.
void RtcEngine::publisher_negotiation_needed() {
  zorv_rt::spawn(
      [](std::shared_ptr<RtcEngine> self) -> asio::awaitable<void> {
        auto guard = co_await self->reconnecting_lock_.read();
        std::shared_ptr<RtcSession> session;
        {
          std::lock_guard lock(self->handle_mutex_);
          if (self->closed_ || !self->session_) co_return;
          session = self->session_;
        }
        session->publisher_negotiation_needed();
      }(shared_from_this()),
      "publisher_negotiation_needed")
      .detach();
}

std::optional<EngineError> RtcEngine::last_reconnect_error() const {
  std::lock_guard lock(handle_mutex_);
  return last_error_;
}

bool RtcEngine::reconnecting() const {
  std::lock_guard lock(handle_mutex_);
  return reconnecting_;
}

// One task per session: its events one at a time, each in a task of its own under a watchdog.
// Holds the engine weakly, so a dropped engine ends it.
asio::awaitable<void> RtcEngine::engine_task(std::weak_ptr<RtcEngine> weak, SessionEventReceiver events,
                                             zorv_rt::oneshot::Receiver<std::monostate> stop, zorv_rt::Duration watchdog) {
  auto log = zorv_rt::logger(kTarget);
  bool events_open = true;
  for (;;) {
    // Once the channel has closed its branch is switched off; a closed channel would otherwise be
    // ready each time and the loop would spin. The task then waits for the stop alone.
    auto ready = co_await zorv_rt::select(zorv_rt::when(events_open, events), stop);
    if (ready.index() == 1) break;
    auto& event = std::get<0>(ready);
    if (!event) {
      events_open = false;
      continue;
    }
    auto self = weak.lock();
    if (!self) break;
    // Taken before the event is moved into the handler below.
    auto name = kSessionEventNames[event->event.index()];
    // The strong reference moves into the handler, so the loop itself keeps no hold on the engine
    // while it waits.
    auto handler = zorv_rt::spawn(
        [](std::shared_ptr<RtcEngine> self, SessionEvent e) -> asio::awaitable<void> {
          co_await self->handle_session_event(std::move(e));
        }(std::move(self), std::move(*event)),
        "session event handler");
    const utils::HandlerWatchdog policy{watchdog, utils::HandlerFailure::StopLoop,
                                        "session_event is taking too much time: ", "session event handler panicked"};
    // The next event is not read until this handler is done, which keeps the session's events in
    // order. A false result ends the loop, as the StopLoop policy asks.
    if (!co_await utils::await_handler(std::move(handler), policy, std::string(name), log)) co_return;
  }
  log->debug("engine task closed");
}

asio::awaitable<void> RtcEngine::handle_session_event(SessionEvent event) {
  auto* close = std::get_if<SessionEvent::Close>(&event.event);
  if (!close) {
    // Everything but a Close passes to the room unchanged.
    if (auto forwarded = EngineEvent::forwarded(std::move(event))) emit(std::move(*forwarded));
    co_return;
  }
  if (close->action == LeaveAction::Disconnect) {
    std::lock_guard lock(handle_mutex_);
    // Cleared before the close task starts, so a further Close event arriving meanwhile cannot
    // begin a reconnection.
    reconnect_allowed_ = false;
    // Not awaited: the close waits for the engine task, which waits for this handler.
    zorv_rt::spawn(
        [](std::shared_ptr<RtcEngine> self, DisconnectReason reason) -> asio::awaitable<void> {
          co_await self->close(reason);
        }(shared_from_this(), close->reason),
        "close_task")
        .detach();
    co_return;
  }
  {
    std::lock_guard lock(handle_mutex_);
    if (!reconnect_allowed_) co_return;
  }
  zorv_rt::logger(kTarget)->warn("received session close: {} {} {}", zorv_rt::debug_str(close->source),
                                 enum_name(close->reason), enum_name(close->action));
  // Only the Reconnect action demands a full restart; any other action that gets here allows a
  // resume first.
  request_reconnect(close->retry_now, close->action == LeaveAction::Reconnect, close->reason, close->reconnect_reason);
}

// Handles a break according to how far a reconnection has come: none running starts one, one still
// trying is turned into a restart, and one that has succeeded but is still telling the room gets a
// successor. The checks and changes share one lock, so two breaks at once start one task.
void RtcEngine::request_reconnect(bool retry_now, bool full_reconnect, DisconnectReason reason,
                                  ReconnectReason reconnect_reason) {
  std::lock_guard lock(handle_mutex_);
  if (!reconnect_allowed_) return;
  if (reconnecting_ && reconnected_) {
    // The new connection broke while the room was being told of it: nothing would notice once
    // this reconnection ends, so another one follows it.
    broke_again_ = true;
    full_reconnect_ = full_reconnect_ || full_reconnect;
    reason_ = reason;
    reconnect_reason_ = reconnect_reason;
    return;
  }
  if (reconnecting_) {
    // A further break while reconnecting: the next attempt starts afresh.
    full_reconnect_ = true;
    // Cuts short the backoff wait, or is picked up before the next one if an attempt is still
    // running.
    if (retry_now) retry_notify_.notify_one();
    return;
  }
  reconnecting_ = true;
  // Keeps an earlier demand for a restart: only a successful restart_attempt clears the flag.
  full_reconnect_ = full_reconnect_ || full_reconnect;
  reason_ = reason;
  reconnect_reason_ = reconnect_reason;
  zorv_rt::spawn(reconnect_task(shared_from_this()), "reconnect_task").detach();
}

// One run of reconnection. It holds the engine strongly, so the engine lives until the run is
// over. The outcome has three forms: empty when the run was cancelled by a close, a value when the
// connection is back, an error when the loop gave up.
asio::awaitable<void> RtcEngine::reconnect_task(std::shared_ptr<RtcEngine> self) {
  auto log = zorv_rt::logger(kTarget);
  std::optional<EngineResult> outcome;
  {
    // Granted once current readers are done; from then on session(), mute_track and negotiation
    // requests wait until this scope ends.
    auto guard = co_await self->reconnecting_lock_.write();
    auto closing = self->close_notify_.notified();
    // A task of its own, so that a close can abort it in the middle of an attempt.
    auto loop = zorv_rt::spawn(
        [](std::shared_ptr<RtcEngine> e) -> asio::awaitable<EngineResult> { co_return co_await e->reconnect_loop(); }(self),
        "reconnect_loop");
    auto first = co_await zorv_rt::select(loop, closing);
    if (first.index() == 0) {
      auto& ended = std::get<0>(first);
      outcome = ended ? std::move(*ended) : EngineResult(std::unexpected(EngineError::internal("reconnection ended abnormally")));
    } else {
      // Closed meanwhile: the loop is dropped where it stands, unless it had just finished.
      loop.abort();
      // After an abort the join yields a result only if the loop had already finished; otherwise
      // the outcome stays empty.
      if (auto ended = co_await loop.join()) outcome = std::move(*ended);
    }
  }
  if (!outcome) {
    log->debug("reconnection cancelled");
  } else if (*outcome) {
    log->info("RtcEngine successfully recovered");
  } else {
    log->error("failed to reconnect to the livekit room");
    bool closed;
    DisconnectReason reason;
    {
      std::lock_guard lock(self->handle_mutex_);
      self->last_error_ = outcome->error();
      // give_up has already closed the engine before its error arrives here; the check avoids a
      // second close and a second Disconnected event.
      closed = self->closed_;
      reason = self->reason_;
    }
    if (!closed) co_await self->close(reason);
  }
  {
    std::lock_guard lock(self->handle_mutex_);
    // A follow-up run makes sense only after a recovery, on an engine that is still open and may
    // reconnect. reconnecting_ then stays true across the gap, so a break in between does not
    // start another task beside it.
    const bool again = self->broke_again_ && outcome && *outcome && !self->closed_ && self->reconnect_allowed_;
    self->reconnected_ = false;
    self->broke_again_ = false;
    if (!again) {
      self->reconnecting_ = false;
      co_return;
    }
  }
  log->warn("the connection broke again as it came back: reconnecting anew");
  zorv_rt::spawn(reconnect_task(self), "reconnect_task").detach();
}

// Called before the final stage is announced. From this point request_reconnect records a new
// break in broke_again_ instead of steering a loop that makes no further attempt.
void RtcEngine::mark_reconnected() {
  std::lock_guard lock(handle_mutex_);
  reconnected_ = true;
}

// Sends a stage to the room together with the sender half of a oneshot and waits for the other
// half. The room thus finishes its work for one stage before the next step, but a slow room delays
// the reconnection by ack_wait at most.
template <class Stage>
asio::awaitable<void> RtcEngine::announce(Stage stage) {
  auto ack = zorv_rt::oneshot::channel<std::monostate>();
  stage.tx.emplace(std::move(ack.first));
  emit(EngineEvent{std::move(stage)});
  auto limit = zorv_rt::sleep_branch(options_.ack_wait);
  auto first = co_await zorv_rt::select(ack.second, limit);
  if (first.index() == 1)
    zorv_rt::logger(kTarget)->warn("the room did not acknowledge {} within {} ms; going on", stage_name<Stage>(),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(options_.ack_wait).count());
}

// Tries until an attempt succeeds, the server refuses for good, the engine closes or max_attempts
// is passed. A typical run resumes at attempt 1 and, if that fails, restarts from attempt 2 on.
asio::awaitable<EngineResult> RtcEngine::reconnect_loop() {
  auto log = zorv_rt::logger(kTarget);
  std::shared_ptr<RtcSession> start_session;
  {
    std::lock_guard lock(handle_mutex_);
    start_session = session_;
  }
  if (!start_session) co_return std::unexpected(EngineError::connection("attempt canncelled, engine is closed"));
  // Copied up front, because a restart closes this session and the later attempts still need its
  // address, token and cryptor.
  auto client = start_session->signal_client();
  const std::string url = client->server_url();
  const std::string token = client->token();
  const auto cryptor = start_session->cryptor();
  // Let go so that the loop does not keep the old session alive after a restart has ended it.
  start_session.reset();
  // Each is announced once per run, however many attempts follow.
  bool resuming_announced = false, restarting_announced = false;
  for (uint32_t attempt = 1;; ++attempt) {
    if (attempt > options_.max_attempts)
      co_return std::unexpected(EngineError::connection("failed to reconnect after " + std::to_string(options_.max_attempts)));
    // Read anew for each attempt: a close or a further break may have changed them during the last
    // attempt or the backoff.
    bool closed, full;
    {
      std::lock_guard lock(handle_mutex_);
      closed = closed_;
      full = full_reconnect_;
    }
    if (closed) co_return std::unexpected(EngineError::connection("attempt canncelled, engine is closed"));
    EngineResult result;
    if (full) {
      if (!restarting_announced) {
        restarting_announced = true;
        EngineEvent::Restarting stage;
        co_await announce(std::move(stage));
      }
      log->error("restarting connection... attempt: {}", attempt);
      result = co_await restart_attempt(url, token, cryptor);
      if (result) {
        mark_reconnected();
        EngineEvent::Restarted stage;
        co_await announce(std::move(stage));
        co_return EngineResult{};
      }
    } else {
      if (!resuming_announced) {
        resuming_announced = true;
        EngineEvent::Resuming stage;
        co_await announce(std::move(stage));
      }
      log->error("resuming connection... attempt: {}", attempt);
      result = co_await resume_attempt();
      if (result) {
        mark_reconnected();
        EngineEvent::Resumed stage;
        co_await announce(std::move(stage));
        co_return EngineResult{};
      }
    }
    switch (classify(result.error())) {
      case Failure::Auth:
      case Failure::Leave:
        co_return co_await give_up(result.error(), full);
      case Failure::Other:
        if (full) {
          log->error("restarting connection failed: {}", result.error().to_string());
        } else {
          log->error("resuming connection failed: {}", result.error().to_string());
          std::lock_guard lock(handle_mutex_);
          // A failed resume is not repeated. Since only a successful restart clears the flag, the
          // rest of this run consists of restarts.
          full_reconnect_ = true;
        }
        break;
    }
    // A retry asked for during the attempt (the server's leave) goes first, even before a wait
    // that has already run out.
    auto retry = retry_notify_.notified();
    retry.enable();
    // Takes a notification that is already waiting, without suspending. Left to the select below,
    // it could lose to a sleep of 0 ms.
    bool retry_now = retry.poll_take().has_value();
    if (!retry_now) {
      // With the default backoff options, attempt 3 allows 300 x 4 = 1200 ms, and the sleep is
      // some value from 0 to 1200.
      auto delay = backoff_delay(attempt, options_.backoff);
      auto sleep = zorv_rt::sleep_branch(backoff_sleep(delay, std::chrono::system_clock::now()));
      auto closing = close_notify_.notified();
      auto woke = co_await zorv_rt::select(sleep, retry, closing);
      retry_now = woke.index() == 1;
      // No return is needed here: close sets closed_ before it notifies, so the check at the top
      // of the next round ends the loop.
      if (woke.index() == 2) log->debug("engine closed, cancelling reconnect backoff");
    }
    if (retry_now) log->debug("retry_now signalled, skipping reconnect backoff");
  }
}

// The server refused us for good (token rejected, or told us to leave): no more attempts.
asio::awaitable<EngineResult> RtcEngine::give_up(EngineError failure, bool restart) {
  auto log = zorv_rt::logger(kTarget);
  const char* stage = restart ? "restart" : "resume";
  DisconnectReason reason = DisconnectReason::JoinFailure;
  std::string text;
  // Called for Auth and Leave only. The other branch reads the leave reason, which would throw for
  // an error of another kind.
  if (classify(failure) == Failure::Auth) {
    log->warn("authentication rejected during {} ({}); not retrying", stage, failure.to_string());
    text = "authentication failed during reconnect";
  } else {
    reason = leave_reason(failure);
    log->warn("server requested disconnect during {}: {}", stage, enum_name(reason));
    text = std::string("server requested disconnect during ") + stage;
  }
  {
    std::lock_guard lock(handle_mutex_);
    // Must precede the close: events of the ending session could otherwise ask for a new
    // reconnection.
    reconnect_allowed_ = false;
  }
  // Can be awaited from inside the reconnection, as close waits for the session and the engine
  // task but not for reconnect_task.
  co_await close(reason);
  co_return std::unexpected(EngineError::connection(std::move(text)));
}

// Keeps the session and its peer connections and renews the signal connection. The order is signal
// first, then the room's SignalResumed work, then an ICE restart where needed, then the wait for
// the peer connections and the final confirmation. An error at any step goes back to the loop,
// which decides about a restart.
asio::awaitable<EngineResult> RtcEngine::resume_attempt() {
  std::shared_ptr<RtcSession> session;
  ReconnectReason reason;
  {
    std::lock_guard lock(handle_mutex_);
    session = session_;
    reason = reconnect_reason_;
  }
  // Taken before the resume, so the wait below can tell changes caused by the resume from a
  // connected state left over from before the break.
  auto counts = session->pc_change_counts();
  auto resumed = co_await session->resume(reason);
  if (!resumed) co_return std::unexpected(resumed.error());
  EngineEvent::SignalResumed signal_resumed;
  signal_resumed.reconnect_response = std::move(*resumed);
  co_await announce(std::move(signal_resumed));
  // Without a single connection or an earlier negotiation, the publisher has no exchange to
  // restart, so no offer is made.
  if (session->single_pc_mode() || session->publisher_negotiation_requested()) {
    OfferOptions ice_restart;
    ice_restart.ice_restart = true;
    auto offered = co_await session->publisher()->create_offer(ice_restart);
    if (!offered) co_return offered;
  }
  const std::optional<RtcSession::PcChangeCounts> expected = counts;
  auto connected = co_await wait_pc_connection(session, options_.resume_settle, expected, options_.connection_wait);
  if (!connected) co_return connected;
  auto confirmed = co_await session->confirm_resumed();
  if (!confirmed) co_return confirmed;
  // Sent before the Resumed stage, so the room can reconcile its participants first.
  if (auto seen = session->take_seen_identities()) emit(EngineEvent{EngineEvent::ParticipantReconcile{std::move(*seen)}});
  co_return EngineResult{};
}

// Replaces the session by a new one with the same address, token and cryptor. Until the new one is
// installed at the end, session_ still points at the old, closed session; a failed attempt leaves
// it so and the next attempt connects again.
asio::awaitable<EngineResult> RtcEngine::restart_attempt(const std::string& url, const std::string& token,
                                                         const std::shared_ptr<DataPacketCryptor>& cryptor) {
  std::shared_ptr<RtcSession> old;
  std::optional<EngineTask> task;
  {
    std::lock_guard lock(handle_mutex_);
    old = session_;
    // close takes the task in the same way, so only one of the two ends the old session. A second
    // restart attempt finds no task and goes straight to connecting.
    task = std::exchange(engine_task_, std::nullopt);
  }
  // The first restart of a run: the old session and its engine task end here.
  if (task) co_await end_session(old, std::move(*task), DisconnectReason::ClientInitiated);
  auto options = options_.session;
  options.cryptor = cryptor;
  const auto started = zorv_rt::now();
  auto connected = co_await RtcSession::connect(url, token, options);
  if (!connected) co_return std::unexpected(connected.error());
  UninstalledSession pending{connected->session};
  EngineEvent::SignalRestarted signal_restarted;
  signal_restarted.join_response = std::move(connected->join_response);
  // The room handles the new join before the peer connections are waited for.
  co_await announce(std::move(signal_restarted));
  const zorv_rt::Duration no_settle = zorv_rt::Duration::zero();
  const std::optional<RtcSession::PcChangeCounts> no_expectation;
  auto waited = co_await wait_pc_connection(connected->session, no_settle, no_expectation, options_.connection_wait);
  if (!waited) co_return waited;
  co_await record_connection_setup(*connected->session, zorv_rt::now() - started);
  std::lock_guard lock(handle_mutex_);
  // Empties the guard and installs the session in one step under the lock, so its destructor has
  // nothing left to close.
  session_ = std::exchange(pending.session, nullptr);
  // Cleared only now, so failed attempts keep to restarts and a later break may begin with a
  // resume again.
  full_reconnect_ = false;
  start_engine_task(std::move(connected->events));
  co_return EngineResult{};
}

// Ends a session in order: close it, tell the engine task to stop, then wait for that task. The
// close and the task wait each have the close_wait limit, so with a limit of 5 s this takes about
// 10 s at worst. The caller must already have taken the task out of engine_task_.
asio::awaitable<void> RtcEngine::end_session(std::shared_ptr<RtcSession> session, EngineTask task,
                                             DisconnectReason reason) {
  auto log = zorv_rt::logger(kTarget);
  const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.close_wait).count();
  if (session) {
    // The close runs as a task of its own that owns the session: past the limit it is not
    // waited for but goes on, for a close cut short would leave the connections open.
    auto closing = zorv_rt::spawn(
        [](std::shared_ptr<RtcSession> s, DisconnectReason r) -> asio::awaitable<void> { co_await s->close(r); }(session,
                                                                                                            reason),
        "session close");
    auto limit = zorv_rt::sleep_branch(options_.close_wait);
    auto first = co_await zorv_rt::select(closing, limit);
    if (first.index() == 1) {
      log->error("the session did not close within {} ms; going on without it", limit_ms);
      std::move(closing).detach();
    }
  }
  (void)std::move(task.stop).send(std::monostate{});
  // The engine task finishes its running handler before it sees the stop.
  std::vector<zorv_rt::JoinHandle<void>> tasks;
  tasks.push_back(std::move(task.handle));
  std::string name = "engine task";
  // The result counts the tasks still running at the limit, here 0 or 1.
  if (co_await utils::join_within(std::move(tasks), options_.close_wait, std::move(name)) > 0)
    log->error("the engine task did not end within {} ms of the close; going on without it", limit_ms);
}

// Ends the engine for good. It must not be awaited from a session event handler: it waits for the
// engine task, which waits for that handler.
asio::awaitable<void> RtcEngine::close(DisconnectReason reason) {
  std::shared_ptr<RtcSession> session;
  std::optional<EngineTask> task;
  {
    std::lock_guard lock(handle_mutex_);
    // Set before anything is awaited, so session() and the reconnect loop refuse from here on.
    // session_ itself is kept, and current_session still returns it.
    closed_ = true;
    session = session_;
    task = std::exchange(engine_task_, std::nullopt);
  }
  if (task) co_await end_session(session, std::move(*task), reason);
  // Sent after the session has been ended or its time limit has passed, so the room normally gets
  // the session's last events first.
  emit(EngineEvent{EngineEvent::Disconnected{reason}});
  // Wakes reconnect_task and a backoff wait, which drop a reconnection still under way.
  close_notify_.notify_waiters();
}

// Wraps the event's payload, by move, in an EngineEvent of the same type; Close gives none, as the
// engine handles it itself. A new SessionEvent alternative builds only if EngineEvent can be made
// from it too.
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

}  // namespace livekit::rtc_engine
