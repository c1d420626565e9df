#pragma once
// One session of a room: the joined signaling connection, the publisher and subscriber peer
// transports with the session's data channels, and the tasks that handle the server's
// messages and the library's callbacks. The engine owns it.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/join.h"
#include "client/signal_client.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "protocol/livekit_protocol.h"
#include "rtc_engine/engine_error.h"
#include "rtc_engine/data_channel_sender.h"
#include "rtc_engine/incoming_data.h"
#include "rtc_engine/peer_transport.h"
#include "rtc_engine/pending_tracks.h"
#include "rtc_engine/publisher_negotiation.h"
#include "rtc_engine/session_event.h"
#include "zorv_rt/mpsc_unbounded.h"
#include "zorv_rt/task.h"
#include "zorv_rt/watch.h"

namespace livekit::rtc_engine {

struct SessionOptions {
  livekit_ffi::RtcConfiguration rtc_config;
  signal_client::SignalOptions signal_options;
  // The factory of the session's peer connections; null: the process-wide one.
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory;
  // How long a first publish waits for the publisher's data channel to open.
  zorv_rt::Duration publisher_open_wait = std::chrono::seconds(15);
};

using SessionEventReceiver = zorv_rt::mpsc::UnboundedReceiver<SessionEvent>;

// The session's RTC configuration: the server's ICE servers when the options name none, and
// relay only when the server forces it.
livekit_ffi::RtcConfiguration make_rtc_config(const livekit_protocol::JoinResponse& join,
                                              livekit_ffi::RtcConfiguration config);

class RtcSession : public std::enable_shared_from_this<RtcSession> {
 public:
  struct Connected {
    std::shared_ptr<RtcSession> session;
    livekit_protocol::JoinResponse join_response;
    SessionEventReceiver events;
  };

  static boost::asio::awaitable<std::expected<Connected, EngineError>> connect(std::string url, std::string token,
                                                                            SessionOptions options);

  // Publishes one packet on "_reliable" or "_lossy": reliable packets are numbered from 1,
  // the encoded size is checked against the negotiated maximum, and a publisher that was
  // never negotiated is negotiated first.
  boost::asio::awaitable<EngineResult> publish_data(livekit_protocol::DataPacket packet, DataPacketKind kind);

  // Resumes the session on a new signaling connection: the server's ReconnectResponse, the
  // signal task restarted, queued requests flushed, and the reliable packets the server did
  // not see (above its last sequence) sent again.
  boost::asio::awaitable<std::expected<livekit_protocol::ReconnectResponse, EngineError>> resume(ReconnectReason reason);

  // The publisher transport (tracks are added to its connection by the room).
  std::shared_ptr<PeerTransport> publisher() const;
  // What the publisher carries changed: renegotiate it. Must run on the runtime.
  void publisher_negotiation_needed();
  // A request to the server through the session's signal client.
  boost::asio::awaitable<void> send_request(livekit_protocol::SignalRequest request);

  // The sender of the "_data_track" channel (one waiting frame); null before the session starts.
  std::shared_ptr<DataChannelSender> data_track_sender() const;
  // Gives the "_data_track" channel its chance to open: a publisher negotiation when none
  // was asked for, then a wait for the channel of at most the publisher open wait.
  boost::asio::awaitable<EngineResult> ensure_data_track_open();

  // Ends the tasks, closes the transports, sends a leave and closes the signal client.
  boost::asio::awaitable<void> close();

  // The AddTrack requests of this session waiting for the server's answer.
  PendingTracks& pending_tracks() { return pending_tracks_; }

  const std::string& participant_sid() const { return sid_; }
  const std::string& participant_identity() const { return identity_; }
  uint64_t negotiated_max_message_size() const { return max_message_size_.load(); }

  struct Impl;
  ~RtcSession();

 private:
  RtcSession() = default;
  // Everything after the join: transports, channels, handlers and tasks.
  struct Prepared;
  static std::expected<Connected, EngineError> start(Prepared prep, signal_client::SignalJoin joined,
                                                     SessionOptions options);
  std::shared_ptr<Impl> impl_;
  std::string sid_;
  std::string identity_;
  std::atomic<uint64_t> max_message_size_{64000};
  PendingTracks pending_tracks_;
};

}  // namespace livekit::rtc_engine
