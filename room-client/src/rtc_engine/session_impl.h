#pragma once
// Inside one RtcSession: the record its tasks share, the events the library's callbacks hand the
// RTC task, and the session's tasks. Only the session's own files include this.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "livekit_ffi/data_channel.h"
#include "livekit_ffi/rtp_objects.h"
#include "rtc_engine/data_channel_sender.h"
#include "rtc_engine/data_channel_task.h"
#include "rtc_engine/incoming_data.h"
#include "rtc_engine/lk_runtime.h"
#include "rtc_engine/response_waiters.h"
#include "rtc_engine/rtc_session.h"
#include "zorv_rt/notify.h"

namespace livekit::rtc_engine {

inline constexpr std::string_view kSessionLogTarget = "livekit::rtc_engine::rtc_session";

// What the library's callbacks hand the session's RTC task.
struct RtcEvent {
  struct IceCandidate {
    TransportTarget target;
    std::string mid;
    int32_t index;
    std::string line;
  };
  struct ConnectionChange {
    livekit_ffi::PeerConnectionState state;
    TransportTarget target;
  };
  struct DataChannel {
    std::shared_ptr<livekit_ffi::DataChannel> channel;
    TransportTarget target;
  };
  struct Data {
    std::vector<uint8_t> bytes;
    bool binary;
    DataPacketKind kind;
  };
  // A state change of a data channel; `publisher` for the session's own channels.
  struct ChannelState {
    std::string label;
    livekit_ffi::DataState state;
    bool publisher;
  };
  struct Track {
    std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver;
  };
  std::variant<IceCandidate, ConnectionChange, DataChannel, Data, ChannelState, Track> event;
};
using RtcEventSender = zorv_rt::mpsc::UnboundedSender<RtcEvent>;

// The session's shared record. Its tasks and the session's callers use it from any runtime thread;
// each mutex guards only the fields next to it and is held briefly (never two at once, never
// across a wait); the flags and counters are atomic.
struct RtcSession::Impl {
  // The configuration the session was connected with, before the server's settings: a resume
  // applies the resume's settings to a copy.
  livekit_ffi::RtcConfiguration rtc_config;
  std::shared_ptr<signal_client::SignalClient> client;
  std::shared_ptr<LkRuntime> runtime;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory;
  std::shared_ptr<PeerTransport> publisher;
  std::shared_ptr<PeerTransport> subscriber;
  bool single_pc = false;
  std::string identity;
  std::shared_ptr<livekit_ffi::DataChannel> reliable, lossy, data_track;
  // The "_data_track" channel's sender: at most one frame waits, a newer one displaces it.
  std::shared_ptr<SendChannel> data_track_channel;
  std::shared_ptr<std::atomic<bool>> reliable_open = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> lossy_open = std::make_shared<std::atomic<bool>>(false);
  // What each of them passed on, between their forwarders and the data channel task.
  std::shared_ptr<SentReports> reliable_sent = std::make_shared<SentReports>();
  std::shared_ptr<SentReports> lossy_sent = std::make_shared<SentReports>();
  std::shared_ptr<DataChannelSender> data_track_sender;
  // The server's channels, kept while the session lives; each slot holds the latest.
  std::mutex remote_mutex;
  std::shared_ptr<livekit_ffi::DataChannel> remote_reliable, remote_lossy, remote_data_track;
  std::mutex observers_mutex;
  std::vector<std::shared_ptr<void>> observers;
  std::shared_ptr<PublisherNegotiation> negotiation;
  std::shared_ptr<DataPacketCryptor> cryptor;
  ReliableSequences sequences;
  std::atomic<uint32_t> reliable_sequence{1};
  std::optional<DataChannelEventSender> dc_events;
  zorv_rt::mpsc::UnboundedSender<SessionEvent> events;
  std::optional<zorv_rt::watch::Sender<bool>> close_tx;
  std::optional<zorv_rt::watch::Receiver<bool>> close_rx;
  std::mutex tasks_mutex;
  std::vector<zorv_rt::JoinHandle<void>> tasks;
  zorv_rt::Notify channel_state;
  std::atomic<bool> closed{false};
  std::atomic<bool> disconnect_reported{false};
  zorv_rt::Duration publisher_open_wait;
  zorv_rt::Duration close_wait;
  // Identities seen in participant updates while a reconnection collects them.
  std::mutex seen_mutex;
  std::optional<std::set<std::string>> seen_identities;
  // Single-connection mode: the track id of each media section, from the server's answers.
  std::mutex mid_mutex;
  std::map<std::string, std::string> mid_track_ids;
  // Remote tracks already announced, by (mid, stream id).
  std::mutex synthesized_mutex;
  std::set<std::pair<std::string, std::string>> synthesized_media_tracks;
  // Peer connection state changes, counted for the wait for a connection.
  std::atomic<uint32_t> publisher_connected_changes{0}, publisher_other_changes{0};
  std::atomic<uint32_t> subscriber_connected_changes{0}, subscriber_other_changes{0};
  zorv_rt::Notify pc_state_notify;

  explicit Impl(std::pair<zorv_rt::mpsc::UnboundedSender<SessionEvent>, SessionEventReceiver> placeholder)
      : events(std::move(placeholder.first)) {}

  void keep(std::shared_ptr<void> observer) {
    std::lock_guard lock(observers_mutex);
    observers.push_back(std::move(observer));
  }

  void emit(SessionEvent event) { (void)events.send(std::move(event)); }

  // Requests waiting for the server's answer, by request id.
  ResponseWaiters<livekit_protocol::RequestResponse> pending_requests;
  ResponseWaiters<livekit_protocol::StoreDataBlobResponse> blob_store_waiters;
  ResponseWaiters<livekit_protocol::GetDataBlobResponse> blob_get_waiters;

  // Tells the engine this session is broken. A Disconnect means the server already let us go:
  // the close that follows sends no leave of its own.
  void report_disconnect(std::string source, DisconnectReason reason, ReconnectReason reconnect_reason,
                         LeaveAction action, bool retry_now) {
    if (action == LeaveAction::Disconnect) disconnect_reported = true;
    emit(SessionEvent{SessionEvent::Close{std::move(source), reason, reconnect_reason, action, retry_now}});
  }
};

namespace session_detail {

// The server's messages, one at a time, each under a watchdog.
boost::asio::awaitable<void> signal_task(std::shared_ptr<RtcSession> session, std::shared_ptr<RtcSession::Impl> s,
                                         std::atomic<uint64_t>* max_size, signal_client::SignalEventReceiver events,
                                         zorv_rt::watch::Receiver<bool> close);
// The library's callbacks, one at a time.
boost::asio::awaitable<void> rtc_session_task(std::shared_ptr<RtcSession::Impl> s,
                                              zorv_rt::mpsc::UnboundedReceiver<RtcEvent> rtc, RtcEventSender rtc_tx,
                                              zorv_rt::watch::Receiver<bool> close);
// One server message: applied to the transports, answered, or handed on to the engine.
boost::asio::awaitable<EngineResult> handle_signal_message(std::shared_ptr<RtcSession::Impl> s, RtcSession& session,
                                                           std::atomic<uint64_t>& max_size,
                                                           livekit_protocol::SignalResponse::Message m);

}  // namespace session_detail
}  // namespace livekit::rtc_engine
