#include "rtc_engine/rtc_session.h"

#include <algorithm>

#include "rtc_engine/rtc_config.h"
#include "rtc_engine/session_impl.h"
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

using session_detail::signal_task;

RtcSession::~RtcSession() = default;

asio::awaitable<std::expected<lp::ReconnectResponse, EngineError>> RtcSession::resume(ReconnectReason reason) {
  auto s = impl_;
  begin_collecting_identities();
  auto events = zorv_rt::mpsc::unbounded_channel<sc::SignalEvent>();
  auto response = co_await s->client->resume(static_cast<int32_t>(reason), events.first);
  if (!response) co_return std::unexpected(EngineError::signal(response.error()));
  zorv_rt::logger(kSessionLogTarget)->debug("received reconnect response: {}", zorv_rt::debug(*response));
  // The server may hand out new ICE servers (TURN credentials expire) or force relaying now.
  const auto config = make_rtc_config(*response, s->rtc_config);
  if (auto applied = s->publisher->peer_connection()->set_configuration(config); !applied)
    co_return std::unexpected(EngineError::rtc(RtcErrorType::Internal, applied.error()));
  if (s->subscriber)
    if (auto applied = s->subscriber->peer_connection()->set_configuration(config); !applied)
      co_return std::unexpected(EngineError::rtc(RtcErrorType::Internal, applied.error()));
  {
    std::lock_guard lock(s->tasks_mutex);
    s->tasks.push_back(zorv_rt::spawn(
        signal_task(shared_from_this(), s, &max_message_size_, std::move(events.second), *s->close_rx), "signal_task"));
  }
  // Reliable retry: everything above the server's last sequence, in order.
  if (auto queued = s->dc_events->send(DataChannelEvent{DataChannelEvent::RetryReliable{response->last_message_seq}});
      !queued)
    zorv_rt::logger(kSessionLogTarget)->error("Failed to request reliable retry: {}", zorv_rt::debug(queued.error()));
  co_return std::move(*response);
}

std::shared_ptr<PeerTransport> RtcSession::publisher() const { return impl_->publisher; }

RtcSession::SyncView RtcSession::sync_view() const {
  SyncView view;
  view.single_pc = impl_->single_pc;
  view.publisher = impl_->publisher;
  view.subscriber = impl_->subscriber;
  if (impl_->negotiation && impl_->negotiation->negotiation_requested()) {
    if (impl_->lossy) view.data_channels.emplace_back(impl_->lossy, 0);
    if (impl_->reliable) view.data_channels.emplace_back(impl_->reliable, 0);
  }
  {
    std::lock_guard lock(impl_->remote_mutex);
    if (impl_->remote_lossy) view.data_channels.emplace_back(impl_->remote_lossy, 1);
    if (impl_->remote_reliable) view.data_channels.emplace_back(impl_->remote_reliable, 1);
  }
  view.receive_states = impl_->sequences.receive_states();
  return view;
}

void RtcSession::publisher_negotiation_needed() { impl_->negotiation->queue_negotiation(); }

asio::awaitable<void> RtcSession::send_request(lp::SignalRequest request) { co_await impl_->client->send(std::move(request)); }

asio::awaitable<void> RtcSession::close(DisconnectReason reason) {
  auto s = impl_;
  // Offers still being made fail once the transports close: our own doing, not the server's.
  if (s->negotiation) s->negotiation->session_closing();
  std::vector<zorv_rt::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(s->tasks_mutex);
    tasks.swap(s->tasks);
  }
  if (!tasks.empty() && s->close_tx) (void)s->close_tx->send(true);
  // From here on, nothing the transports or the server do is a disconnect to report.
  s->closed = true;
  s->pc_state_notify.notify_waiters();
  s->channel_state.notify_waiters();
  // The leave goes first: the tasks' running handlers and the transports' close wait for the
  // library's threads, which a busy machine holds for seconds, and a close that the program's end
  // cuts short has still left; the server tells the others at once. A server that told us to go
  // has let us go already: no leave of our own.
  if (!s->disconnect_reported) {
    lp::SignalRequest leave;
    lp::LeaveRequest request;
    request.reason = static_cast<lp::DisconnectReason>(reason);
    leave.message = lp::SignalRequest::Leave{request};
    co_await s->client->send(std::move(leave));
  }
  // The library's callbacks' loop is waited for first, then the server's messages, then the
  // data channels' tasks.
  std::stable_partition(tasks.begin(), tasks.end(), [](const auto& t) { return t.name() == "rtc_session_task"; });
  // A loop waits for its running handler before it sees the close: one that never ends must not
  // keep the transports open.
  std::string name = "session tasks";
  if (auto left = co_await utils::join_within(std::move(tasks), s->close_wait, std::move(name)); left > 0)
    zorv_rt::logger(kSessionLogTarget)
        ->error("{} session task(s) did not end within {} ms of the close; closing without them", left,
                std::chrono::duration_cast<std::chrono::milliseconds>(s->close_wait).count());
  s->publisher->close();
  if (s->subscriber) s->subscriber->close();
  co_await s->client->close();
}

asio::awaitable<EngineResult> RtcSession::confirm_resumed() {
  auto client = impl_->client;
  {
    auto guard = co_await client->lifecycle_lock().read();
    auto& state = client->lifecycle_state();
    using K = sc::SignalLifecycleStateKind;
    bool good = state.kind == K::Connected || (state.kind == K::Reconnecting && state.transport);
    if (!good) co_return std::unexpected(EngineError::connection("signal connection severed during resume"));
  }
  auto guard = co_await client->lifecycle_lock().write();
  (void)sc::SignalLifecycle::apply(client->lifecycle_state(),
                                   sc::SignalLifecycleInput(sc::SignalLifecycleInputKind::Reconnected));
  if (client->lifecycle_state().kind == sc::SignalLifecycleStateKind::Connected && client->lifecycle_state().transport)
    co_await client->flush_queue(*client->lifecycle_state().transport);
  co_return EngineResult{};
}

bool RtcSession::closed() const { return impl_->closed; }

RtcSession::PcChangeCounts RtcSession::pc_change_counts() const {
  auto& s = *impl_;
  return PcChangeCounts{s.publisher_connected_changes.load(), s.publisher_other_changes.load(),
                        s.subscriber ? s.subscriber_connected_changes.load() : 0u,
                        s.subscriber ? s.subscriber_other_changes.load() : 0u};
}

asio::awaitable<EngineResult> RtcSession::wait_pc_connected(zorv_rt::Instant start, zorv_rt::Duration settle,
                                                            std::optional<PcChangeCounts> expected) {
  auto s = impl_;
  auto clock = zorv_rt::current_clock();
  using S = livekit_ffi::PeerConnectionState;
  // A transport that reports Connected counts at once when it came to Connected anew since
  // the counts were taken; its old Connected only once it saw nothing else and things settled.
  auto transport_ok = [&](const PeerTransport& t, uint32_t connected_now, uint32_t other_now, uint32_t connected_then,
                          uint32_t other_then) {
    if (t.peer_connection()->connection_state() != S::Connected) return false;
    if (!expected || connected_now != connected_then) return true;
    return other_now == other_then && clock->now() - start >= settle;
  };
  for (;;) {
    auto changed = s->pc_state_notify.notified();
    if (s->closed) co_return std::unexpected(EngineError::connection("closed"));
    auto counts = pc_change_counts();
    bool publisher_ok =
        (!s->single_pc && !s->negotiation->negotiation_requested()) ||
        transport_ok(*s->publisher, counts.publisher_connected, counts.publisher_other,
                     expected ? expected->publisher_connected : 0, expected ? expected->publisher_other : 0);
    bool subscriber_ok = s->subscriber ? (!subscriber_primary_ ||
                                          transport_ok(*s->subscriber, counts.subscriber_connected, counts.subscriber_other,
                                                       expected ? expected->subscriber_connected : 0,
                                                       expected ? expected->subscriber_other : 0))
                                       : s->single_pc;
    if (publisher_ok && subscriber_ok) co_return EngineResult{};
    auto tick = zorv_rt::sleep_branch(std::chrono::milliseconds(50));
    (void)co_await zorv_rt::select(changed, tick);
  }
}

bool RtcSession::single_pc_mode() const { return impl_->single_pc; }
bool RtcSession::publisher_negotiation_requested() const { return impl_->negotiation->negotiation_requested(); }
std::shared_ptr<sc::SignalClient> RtcSession::signal_client() const { return impl_->client; }
const std::shared_ptr<DataPacketCryptor>& RtcSession::cryptor() const { return impl_->cryptor; }

void RtcSession::begin_collecting_identities() {
  std::lock_guard lock(impl_->seen_mutex);
  impl_->seen_identities.emplace();
}

std::optional<std::set<std::string>> RtcSession::take_seen_identities() {
  std::lock_guard lock(impl_->seen_mutex);
  return std::exchange(impl_->seen_identities, std::nullopt);
}

zorv_rt::oneshot::Receiver<lp::RequestResponse> RtcSession::expect_request_response(uint32_t request_id) {
  return impl_->pending_requests.expect(request_id);
}

zorv_rt::oneshot::Receiver<lp::StoreDataBlobResponse> RtcSession::expect_blob_stored(uint32_t request_id) {
  return impl_->blob_store_waiters.expect(request_id);
}

zorv_rt::oneshot::Receiver<lp::GetDataBlobResponse> RtcSession::expect_blob(uint32_t request_id) {
  return impl_->blob_get_waiters.expect(request_id);
}

std::optional<std::string> RtcSession::track_id_of_mid(const std::string& mid) const {
  std::lock_guard lock(impl_->mid_mutex);
  auto it = impl_->mid_track_ids.find(mid);
  if (it == impl_->mid_track_ids.end()) return std::nullopt;
  return it->second;
}

}  // namespace livekit::rtc_engine
