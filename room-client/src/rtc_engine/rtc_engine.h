#pragma once
// The engine under a room: it holds the current session, hands the session's events to the
// room, and when a session breaks it resumes it, or restarts with a new one, with a
// randomised growing backoff between attempts, up to a fixed number of attempts.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "rtc_engine/reconnect_backoff.h"
#include "rtc_engine/rtc_session.h"
#include "zorv_rt/async_rwlock.h"
#include "zorv_rt/notify.h"
#include "zorv_rt/oneshot.h"

namespace livekit::rtc_engine {

struct EngineOptions {
  SessionOptions session;
  uint32_t max_attempts = 40;
  BackoffOptions backoff;
  // How long the reconnection waits for the room to acknowledge one of its stage events. A
  // room that never answers must not hold the reconnection (and every publisher) forever.
  zorv_rt::Duration ack_wait = std::chrono::seconds(10);
  // How long a reconnection waits for the peer connections of a resumed or new session.
  zorv_rt::Duration connection_wait = std::chrono::seconds(15);
  // A resumed transport that never left Connected counts once this long has passed.
  zorv_rt::Duration resume_settle = std::chrono::seconds(3);
  // A session event handler running longer than this is reported (never cancelled).
  zorv_rt::Duration handler_watchdog = std::chrono::seconds(10);
  // How long a close waits for the session to close and, then, for the engine task to end. Each
  // is a hard limit: what has not ended by then is left behind and the close goes on.
  zorv_rt::Duration close_wait = std::chrono::seconds(5);
};

// Until the session's peer connections are connected, at most `limit`
// ("wait_pc_connection timed out"). See RtcSession::wait_pc_connected for `settle` and
// `expected`.
boost::asio::awaitable<EngineResult> wait_pc_connection(
    std::shared_ptr<RtcSession> session, zorv_rt::Duration settle,
    std::optional<RtcSession::PcChangeCounts> expected = std::nullopt,
    zorv_rt::Duration limit = std::chrono::seconds(15));

// The engine's events for the room. Forwarded session events keep their own structs; the
// reconnection's stage events carry a one-shot sender the room acknowledges by sending on it
// or dropping it.
struct EngineEvent {
  using Ack = zorv_rt::oneshot::Sender<std::monostate>;
  using ParticipantUpdate = events::ParticipantUpdate;
  struct ParticipantReconcile {
    std::set<std::string> seen_identities;
  };
  using MediaTrack = events::MediaTrack;
  using Data = events::Data;
  using ChatMessage = events::ChatMessage;
  using Transcription = events::Transcription;
  using SipDTMF = events::SipDTMF;
  using RpcRequest = events::RpcRequest;
  using RpcResponse = events::RpcResponse;
  using RpcAck = events::RpcAck;
  using SpeakersChanged = events::SpeakersChanged;
  using ConnectionQuality = events::ConnectionQuality;
  using RoomUpdate = events::RoomUpdate;
  using RoomMoved = events::RoomMoved;
  struct Resuming {
    std::optional<Ack> tx;
  };
  struct Resumed {
    std::optional<Ack> tx;
  };
  struct SignalResumed {
    livekit_protocol::ReconnectResponse reconnect_response;
    std::optional<Ack> tx;
  };
  struct Restarting {
    std::optional<Ack> tx;
  };
  struct Restarted {
    std::optional<Ack> tx;
  };
  struct SignalRestarted {
    livekit_protocol::JoinResponse join_response;
    std::optional<Ack> tx;
  };
  struct Disconnected {
    DisconnectReason reason = DisconnectReason::UnknownReason;
  };
  using LocalTrackSubscribed = events::LocalTrackSubscribed;
  using DataStreamHeader = events::DataStreamHeader;
  using DataStreamChunk = events::DataStreamChunk;
  using DataStreamTrailer = events::DataStreamTrailer;
  using DataChannelBufferedAmountLowThresholdChanged = events::DataChannelBufferedAmountLowThresholdChanged;
  using RefreshToken = events::RefreshToken;
  using TrackMuted = events::TrackMuted;
  using SubscribedQualityUpdate = events::SubscribedQualityUpdate;
  using RefreshPublishingLayers = events::RefreshPublishingLayers;
  using LocalDataTrackInput = events::LocalDataTrackInput;
  using RemoteDataTrackInput = events::RemoteDataTrackInput;

  std::variant<ParticipantUpdate, ParticipantReconcile, MediaTrack, Data, ChatMessage, Transcription, SipDTMF,
               RpcRequest, RpcResponse, RpcAck, SpeakersChanged, ConnectionQuality, RoomUpdate, RoomMoved, Resuming,
               Resumed, SignalResumed, Restarting, Restarted, SignalRestarted, Disconnected, LocalTrackSubscribed,
               DataStreamHeader, DataStreamChunk, DataStreamTrailer, DataChannelBufferedAmountLowThresholdChanged,
               RefreshToken, TrackMuted, SubscribedQualityUpdate, RefreshPublishingLayers, LocalDataTrackInput,
               RemoteDataTrackInput>
      event;

  // Every session event but Close, moved unchanged into the engine event of the same name.
  static std::optional<EngineEvent> forwarded(SessionEvent event);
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
  ~RtcEngine();

  // The current session; waits while a reconnection runs. "engine is closed" after close.
  boost::asio::awaitable<std::expected<std::shared_ptr<RtcSession>, EngineError>> session();
  // The current session as it stands, without waiting for a reconnection (null when none).
  std::shared_ptr<RtcSession> current_session() const;
  // One packet to the room once the current session's channel took it; `identity_set` keeps
  // the sender the packet names (see RtcSession::publish_data).
  boost::asio::awaitable<EngineResult> publish_data(livekit_protocol::DataPacket packet, DataPacketKind kind,
                                                    bool identity_set = false);
  // A request through the current session's signal client, even during a reconnection or
  // after the close (the signal client queues or drops it).
  boost::asio::awaitable<void> send_request(livekit_protocol::SignalRequest request);
  // Takes a local track's sender off the current session's publisher and forgets the track's
  // pending answer. Reads the session without waiting for a reconnection, so that leaving or
  // stopping a track never hangs on one. Any thread; does not block on the network.
  EngineResult remove_track(const std::shared_ptr<livekit_ffi::RtpSender>& sender);
  // A track's mute state to the server; a reconnection cannot start between check and send.
  boost::asio::awaitable<EngineResult> mute_track(livekit_protocol::MuteTrackRequest request);
  // One output of the room's local data-track manager through the current session (waits
  // while a reconnection runs; dropped once the engine is closed).
  boost::asio::awaitable<void> send_local_data_track_output(data_track::LocalOutput output);
  // Asks the current session for a publisher renegotiation; returns at once.
  void publisher_negotiation_needed();
  boost::asio::awaitable<void> close(DisconnectReason reason = DisconnectReason::ClientInitiated);

  // The error of the last reconnection that gave up, for tests and logs.
  std::optional<EngineError> last_reconnect_error() const;
  // Whether a reconnection is running now.
  bool reconnecting() const;

 private:
  struct EngineTask {
    zorv_rt::JoinHandle<void> handle;
    zorv_rt::oneshot::Sender<std::monostate> stop;
  };

  RtcEngine(EngineOptions options) : options_(std::move(options)) {}
  void start_engine_task(SessionEventReceiver events);  // with handle_mutex_ held
  static boost::asio::awaitable<void> engine_task(std::weak_ptr<RtcEngine> weak, SessionEventReceiver events,
                                                  zorv_rt::oneshot::Receiver<std::monostate> stop,
                                                  zorv_rt::Duration watchdog);
  boost::asio::awaitable<void> handle_session_event(SessionEvent event);
  // Closes `session` and stops its engine task, each within `close_wait`.
  boost::asio::awaitable<void> end_session(std::shared_ptr<RtcSession> session, EngineTask task, DisconnectReason reason);
  void request_reconnect(bool retry_now, bool full_reconnect, DisconnectReason reason, ReconnectReason reconnect_reason);
  static boost::asio::awaitable<void> reconnect_task(std::shared_ptr<RtcEngine> self);
  boost::asio::awaitable<EngineResult> reconnect_loop();
  void mark_reconnected();
  boost::asio::awaitable<EngineResult> resume_attempt();
  boost::asio::awaitable<EngineResult> restart_attempt(const std::string& url, const std::string& token,
                                                       const std::shared_ptr<DataPacketCryptor>& cryptor);
  boost::asio::awaitable<EngineResult> give_up(EngineError failure, bool restart);
  // Sends a stage event and waits for the room to acknowledge it (or for ack_wait).
  template <class Stage>
  boost::asio::awaitable<void> announce(Stage stage);
  void emit(EngineEvent event);

  const EngineOptions options_;
  std::optional<zorv_rt::mpsc::UnboundedSender<EngineEvent>> events_;
  zorv_rt::AsyncRwLock reconnecting_lock_;
  zorv_rt::Notify close_notify_;
  zorv_rt::Notify retry_notify_;

  // The running state; never held across a wait.
  mutable std::mutex handle_mutex_;
  std::shared_ptr<RtcSession> session_;
  std::optional<EngineTask> engine_task_;
  DisconnectReason reason_ = DisconnectReason::UnknownReason;
  ReconnectReason reconnect_reason_ = ReconnectReason::RrUnknown;
  bool closed_ = false;
  bool reconnecting_ = false;
  bool reconnect_allowed_ = true;
  bool full_reconnect_ = false;
  // The running reconnection has connected again and is only telling the room; a break in that
  // window is a new one, for another reconnection once this one ends.
  bool reconnected_ = false;
  bool broke_again_ = false;
  std::optional<EngineError> last_error_;
};

}  // namespace livekit::rtc_engine
