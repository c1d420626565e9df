// The session's two event loops: the server's messages (signal_task) and the WebRTC
// library's callbacks (rtc_session_task), each event handled in a task of its own under a
// watchdog.
#include "protocol/codec.h"
#include "rtc_engine/ice_candidate_json.h"
#include "rtc_engine/session_forwarders.h"
#include "rtc_engine/session_impl.h"
#include "utils/handler_watchdog.h"
#include "zorv_rt/debug_fmt.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"

namespace livekit::rtc_engine::session_detail {

namespace asio = boost::asio;
namespace lp = livekit_protocol;
namespace sc = livekit::signal_client;

namespace {

std::string_view target_name(TransportTarget t) { return t == TransportTarget::Publisher ? "Publisher" : "Subscriber"; }

std::string_view state_name(livekit_ffi::PeerConnectionState s) {
  using S = livekit_ffi::PeerConnectionState;
  // There is no default label, so a compiler with switch warnings on can point out a state added
  // later. The return after the switch covers values outside the enumerators.
  switch (s) {
    case S::New: return "New";
    case S::Connecting: return "Connecting";
    case S::Connected: return "Connected";
    case S::Disconnected: return "Disconnected";
    case S::Failed: return "Failed";
    case S::Closed: return "Closed";
  }
  return "Unknown";
}

// The outgoing counterpart of add_trickle: mid, index and candidate line are packed into JSON, and
// the target tells the server which of the two connections the candidate belongs to.
lp::SignalRequest trickle_request(const RtcEvent::IceCandidate& c) {
  lp::TrickleRequest t;
  t.candidate_init = write_ice_candidate_json(IceCandidateJson{c.mid, c.index, c.line});
  t.target = c.target == TransportTarget::Publisher ? lp::SignalTarget::Publisher : lp::SignalTarget::Subscriber;
  lp::SignalRequest r;
  r.message = lp::SignalRequest::Trickle{std::move(t)};
  return r;
}

// A failed server-message handler is a broken invariant; a failed library-callback handler stops
// only the session's RTC loop.
constexpr utils::HandlerWatchdog kSignalWatchdog{std::chrono::seconds(10), utils::HandlerFailure::EndProcess,
                                                 "signal_event taking too much time: ", "signal event handler panicked"};
// With StopLoop a failed handler makes await_handler return false, and rtc_session_task leaves its
// loop on that.
constexpr utils::HandlerWatchdog kRtcWatchdog{std::chrono::seconds(10), utils::HandlerFailure::StopLoop,
                                              "rtc_event is taking too much time: ", "rtc event handler panicked"};

}  // namespace

// Messages are handled one at a time, in order, each in a task of its own so a slow one is
// reported after 10 s (and still waited for: a handler is never cancelled).
asio::awaitable<void> signal_task(std::shared_ptr<RtcSession> session, std::shared_ptr<RtcSession::Impl> s,
                                  std::atomic<uint64_t>* max_size, sc::SignalEventReceiver events,
                                  zorv_rt::watch::Receiver<bool> close) {
  auto log = zorv_rt::logger(kSessionLogTarget);
  // Cleared once the message channel has ended. The select then has just the close signal to wait
  // for, where a finished channel would otherwise be ready on every pass and spin the loop.
  bool events_open = true;
  for (;;) {
    auto ready = co_await zorv_rt::select(zorv_rt::when(events_open, events), close);
    // Index 1 is the close signal, the second argument of the select. Index 0 holds the received
    // event, which is empty when the channel has ended.
    if (ready.index() == 1) break;
    auto& event = std::get<0>(ready);
    if (!event) {
      events_open = false;
      continue;
    }
    if (auto* message = std::get_if<sc::SignalEvent::Message>(&event->event)) {
      if (!message->message) continue;
      // The text is made before the message is moved into the handler, because the watchdog needs
      // it afterwards to name a slow message.
      auto text = lp::to_text(*message->message);
      // The lambda captures nothing and gets all it needs as parameters. Parameters are kept in
      // the coroutine's frame, while captures would die with the temporary lambda at the end of
      // this statement, before the handler is done.
      auto handler = zorv_rt::spawn(
          [](std::shared_ptr<RtcSession> session, std::shared_ptr<RtcSession::Impl> s, std::atomic<uint64_t>* max_size,
             lp::SignalResponse::Message m) -> asio::awaitable<void> {
            auto handled = co_await handle_signal_message(s, *session, *max_size, std::move(m));
            // An error result is logged and goes no further, so the handler still finishes
            // normally and the next message is handled. The watchdog's failure action is kept for
            // a handler that does not finish normally.
            if (!handled) zorv_rt::logger(kSessionLogTarget)->error("failed to handle signal: {}", handled.error().debug());
          }(session, s, max_size, std::move(*message->message)),
          "signal event handler");
      (void)co_await utils::await_handler(std::move(handler), kSignalWatchdog, std::move(text), log);
    } else if (!s->closed) {
      // Reached while the session is not closed. A signal connection that ends during a deliberate
      // close is expected and is not reported, while any other asks the engine to resume.
      auto& reason = std::get<sc::SignalEvent::Close>(event->event).reason;
      s->report_disconnect("signal client closed: " + zorv_rt::debug_str(reason), DisconnectReason::UnknownReason,
                           ReconnectReason::RrSignalDisconnected, LeaveAction::Resume, false);
    }
  }
  log->debug("closing signal_task");
}

namespace {

// There are three outcomes: an error from reading the packet, success with no packet to pass on,
// or a packet turned into a session event. It does not suspend, which lets the RTC loop call it
// directly.
EngineResult handle_incoming_data(RtcSession::Impl& s, RtcEvent::Data data) {
  auto received = receive_data_packet(data.bytes, data.binary, data.kind, s.sequences);
  if (!received) return std::unexpected(received.error());
  // An empty result is not a failure: receive_data_packet, which works with the session's sequence
  // state, had nothing to deliver for these bytes.
  if (!*received) return EngineResult{};
  auto& packet = **received;
  auto out = data_packet_event(packet.kind, std::move(packet.sender_sid), packet.sender_identity, std::move(packet.value),
                               EncryptionType::None, s.cryptor.get());
  // A closed event channel is logged, yet the call still returns success, because the packet
  // itself was read correctly.
  if (out && !s.events.send(std::move(*out)))
    zorv_rt::logger(kSessionLogTarget)->error("failed to emit incoming data packet: channel closed");
  return EngineResult{};
}

// Wakes publishers waiting for an open channel. A publisher channel that closes while the session
// and its connection stand is a fault worth a line; during a close or a reconnection it is not.
void on_channel_state(RtcSession::Impl& s, const RtcEvent::ChannelState& change) {
  // Done before the checks below, so waiters wake on every change of either side's channels, not
  // just on a publisher channel that closes.
  s.channel_state.notify_waiters();
  if (!change.publisher || change.state != livekit_ffi::DataState::Closed) return;
  if (s.closed || s.disconnect_reported) return;
  if (s.publisher->peer_connection()->connection_state() != livekit_ffi::PeerConnectionState::Connected) return;
  zorv_rt::logger(kSessionLogTarget)->error("publisher data channel '{}' closed unexpectedly", change.label);
}

// What each library callback that needs a task of its own does.
struct RtcEventHandler {
  std::shared_ptr<RtcSession::Impl> s;
  // A reference to the sender held in the spawned task's frame. It stays valid because that task
  // awaits the handler to its end.
  const RtcEventSender& rtc_tx;
  std::shared_ptr<spdlog::logger> log = zorv_rt::logger(kSessionLogTarget);

  asio::awaitable<EngineResult> operator()(RtcEvent::IceCandidate& c) {
    log->debug("local ice_candidate {} {}", zorv_rt::debug_str(c.line), target_name(c.target));
    co_await s->client->send(trickle_request(c));
    co_return EngineResult{};
  }

  asio::awaitable<EngineResult> operator()(RtcEvent::ConnectionChange& change) {
    using S = livekit_ffi::PeerConnectionState;
    log->debug("connection change, {} {}", state_name(change.state), target_name(change.target));
    const bool connected = change.state == S::Connected;
    // Each connection has two counters, one for changes to Connected and one for changes to any
    // other state. They are raised before the notification below, so a woken waiter finds the new
    // count.
    if (change.target == TransportTarget::Publisher)
      ++(connected ? s->publisher_connected_changes : s->publisher_other_changes);
    else if (s->subscriber)
      ++(connected ? s->subscriber_connected_changes : s->subscriber_other_changes);
    s->pc_state_notify.notify_waiters();
    // Failed is the one state that reports a disconnect. Disconnected is just counted and
    // notified, since WebRTC can recover from it without help.
    if (change.state == S::Failed) {
      log->error("{} pc state failed", target_name(change.target));
      s->report_disconnect("pc_state failed", DisconnectReason::UnknownReason,
                           change.target == TransportTarget::Publisher ? ReconnectReason::RrPublisherFailed
                                                                       : ReconnectReason::RrSubscriberFailed,
                           LeaveAction::Resume, false);
    }
    co_return EngineResult{};
  }

  asio::awaitable<EngineResult> operator()(RtcEvent::DataChannel& dc) {
    // The server's channels come on the subscriber (on the publisher in single-connection mode).
    const auto expected = s->single_pc ? TransportTarget::Publisher : TransportTarget::Subscriber;
    // Channels that come on the other connection are skipped with success, and so are labels not
    // named below: they get no observer and are not stored.
    if (dc.target != expected) co_return EngineResult{};
    auto label = dc.channel->label();
    if (label == "_reliable" || label == "_lossy") {
      auto forwarder = std::make_shared<ChannelForwarder>(
          rtc_tx, label == "_reliable" ? DataPacketKind::Reliable : DataPacketKind::Lossy, label, std::nullopt);
      // The observer is registered before the channel is stored under remote_mutex, so whoever
      // finds the channel there finds it already observed.
      dc.channel->register_observer(std::make_unique<dcf::DataChannelObserverWrapper>(forwarder));
      s->keep(forwarder);
      std::lock_guard lock(s->remote_mutex);
      (label == "_reliable" ? s->remote_reliable : s->remote_lossy) = dc.channel;
    } else if (label == "_data_track") {
      // This forwarder is built on the session's event sender and not on rtc_tx, so data track
      // traffic does not pass through the RTC loop as packets of the other two channels do.
      auto forwarder = std::make_shared<DataTrackForwarder>(s->events.downgrade());
      dc.channel->register_observer(std::make_unique<dcf::DataChannelObserverWrapper>(forwarder));
      s->keep(forwarder);
      std::lock_guard lock(s->remote_mutex);
      s->remote_data_track = dc.channel;
    }
    co_return EngineResult{};
  }

  asio::awaitable<EngineResult> operator()(RtcEvent::Data& data) { co_return handle_incoming_data(*s, std::move(data)); }

  asio::awaitable<EngineResult> operator()(RtcEvent::Track& track) {
    auto receiver = track.transceiver->receiver();
    if (!receiver) co_return EngineResult{};
    auto ids = receiver->stream_ids();
    if (ids.empty()) co_return EngineResult{};
    auto media = receiver->track();
    if (!media) co_return EngineResult{};
    // Uses the same set as synthesize_media_tracks. If an answer already announced mid "1" with
    // stream "a", the insert fails and this callback adds nothing. A track without a mid has no
    // key and is announced without the check.
    if (auto mid = track.transceiver->mid(); !mid.empty()) {
      std::lock_guard lock(s->synthesized_mutex);
      if (!s->synthesized_media_tracks.insert({mid, ids.front()}).second) co_return EngineResult{};
    }
    // Just the first stream id is announced, matching the key inserted above. In single-connection
    // mode a track in streams "a" and "b" gets "a" here, and synthesize_media_tracks announces "b"
    // after an answer.
    std::vector<std::string> first{ids.front()};
    s->emit(SessionEvent{SessionEvent::MediaTrack{std::move(media), std::move(first), track.transceiver}});
    co_return EngineResult{};
  }

  asio::awaitable<EngineResult> operator()(RtcEvent::ChannelState& change) {
    on_channel_state(*s, change);
    co_return EngineResult{};
  }
};

// The event is taken by value so that it outlives every suspension of the handler, which works on
// a reference into it.
asio::awaitable<EngineResult> handle_rtc_event(std::shared_ptr<RtcSession::Impl> s, const RtcEventSender& rtc_tx,
                                               RtcEvent event) {
  RtcEventHandler handler{std::move(s), rtc_tx};
  co_return co_await std::visit(handler, event.event);
}

}  // namespace

// The library's callbacks, one at a time and in order, each in a task of its own under the
// same 10 s watchdog as the signal task.
asio::awaitable<void> rtc_session_task(std::shared_ptr<RtcSession::Impl> s, zorv_rt::mpsc::UnboundedReceiver<RtcEvent> rtc,
                                       RtcEventSender rtc_tx, zorv_rt::watch::Receiver<bool> close) {
  auto log = zorv_rt::logger(kSessionLogTarget);
  bool events_open = true;
  for (;;) {
    auto ready = co_await zorv_rt::select(zorv_rt::when(events_open, rtc), close);
    if (ready.index() == 1) break;
    auto& event = std::get<0>(ready);
    if (!event) {
      events_open = false;
      continue;
    }
    // Channel state changes only wake publishers waiting for an open channel, and incoming
    // packets never wait: both are handled here, without a task each.
    if (auto* change = std::get_if<RtcEvent::ChannelState>(&event->event)) {
      on_channel_state(*s, *change);
      continue;
    }
    if (auto* data = std::get_if<RtcEvent::Data>(&event->event)) {
      // A packet that cannot be handled is logged and skipped. It does not stop the loop, unlike a
      // failed handler task.
      if (auto handled = handle_incoming_data(*s, std::move(*data)); !handled)
        log->error("failed to handle rtc event: {}", handled.error().debug());
      continue;
    }
    // Read before the event is moved into the task, since the name for the watchdog is made
    // afterwards.
    const size_t kind = event->event.index();
    // As in signal_task, everything is passed as parameters so that it lives in the coroutine's
    // frame and not in the temporary lambda. The task gets its own copy of the sender for the
    // forwarders it may create.
    auto handler = zorv_rt::spawn(
        [](std::shared_ptr<RtcSession::Impl> s, RtcEventSender tx, RtcEvent e) -> asio::awaitable<void> {
          auto handled = co_await handle_rtc_event(s, tx, std::move(e));
          if (!handled) zorv_rt::logger(kSessionLogTarget)->error("failed to handle rtc event: {}", handled.error().debug());
        }(s, rtc_tx, std::move(*event)),
        "rtc event handler");
    // The number is the position of the event's type in the variant, counted from 0, and not a
    // running count of events: two events of the same type get the same name.
    auto name = fmt::format("RtcEvent #{}", kind);
    // False means the handler failed, and the loop ends without waiting for the close signal.
    // signal_task discards this result, as its watchdog ends the process instead.
    if (!co_await utils::await_handler(std::move(handler), kRtcWatchdog, std::move(name), log)) break;
  }
  log->debug("rtc_session_task closed");
}

}  // namespace livekit::rtc_engine::session_detail
