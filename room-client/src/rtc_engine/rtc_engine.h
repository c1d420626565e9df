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
};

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
