#pragma once
// One session of a room: the joined signaling connection, the publisher and subscriber peer
// transports with the session's data channels, and the tasks that handle the server's
// messages and the library's callbacks. The engine owns it.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/join.h"
#include "client/signal_client.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "protocol/livekit_protocol.h"
#include "rtc_engine/data_packet_cryptor.h"
#include "rtc_engine/data_track_io.h"
#include "rtc_engine/engine_error.h"
#include "rtc_engine/ice_candidate_json.h"
#include "rtc_engine/incoming_data.h"
#include "rtc_engine/peer_transport.h"
#include "rtc_engine/pending_tracks.h"
#include "rtc_engine/publisher_negotiation.h"
#include "rtc_engine/rtc_config.h"
#include "rtc_engine/sdp_message_size.h"
#include "rtc_engine/session_event.h"
#include "zorv_rt/mpsc_unbounded.h"
#include "zorv_rt/oneshot.h"
#include "zorv_rt/task.h"
#include "zorv_rt/time.h"
#include "zorv_rt/watch.h"

namespace livekit::rtc_engine {

struct SessionOptions {
  livekit_ffi::RtcConfiguration rtc_config;
  signal_client::SignalOptions signal_options;
  // The factory of the session's peer connections; null: the process-wide one.
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory;
  // The room's encryption of data packets; null: packets travel in the clear.
  std::shared_ptr<DataPacketCryptor> cryptor;
  // How long a first publish waits for the publisher's data channel to open.
  zorv_rt::Duration publisher_open_wait = std::chrono::seconds(15);
  // How long the close waits for the session's tasks (a loop finishes its running handler
  // first); those still running then are stopped and left behind.
  zorv_rt::Duration close_wait = std::chrono::seconds(3);
};

using SessionEventReceiver = zorv_rt::mpsc::UnboundedReceiver<SessionEvent>;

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
  // the encoded size is checked against the negotiated maximum, the content is encrypted
  // when the room encrypts, and a publisher that was never negotiated is negotiated first.
  // Returns once the channel took the packet (or refused it). `identity_set`: keep the
  // sender the packet names instead of the local participant.
  boost::asio::awaitable<EngineResult> publish_data(livekit_protocol::DataPacket packet, DataPacketKind kind,
                                                    bool identity_set = false);
  // One output of the room's local data-track manager: a publish or unpublish request to the
  // server, or a frame's packets to the "_data_track" channel (a newer frame displaces one
  // not yet sent). A publish request waits for the publisher first, and goes out anyway.
  boost::asio::awaitable<void> send_local_data_track_output(data_track::LocalOutput output);
  // Until the publisher is connected and `channel` open (15 s at most); asks for a
  // negotiation when none was asked for yet.
  boost::asio::awaitable<EngineResult> ensure_publisher_connected(std::shared_ptr<livekit_ffi::DataChannel> channel);

  // Resumes the session on a new signaling connection: the server's ReconnectResponse, the
  // signal task restarted, and the reliable packets the server did not see (above its last
  // sequence) sent again. Requests stay queued until confirm_resumed().
  boost::asio::awaitable<std::expected<livekit_protocol::ReconnectResponse, EngineError>> resume(ReconnectReason reason);

  // Once the peer connections are back: checks the new signaling connection still stands
  // ("signal connection severed during resume" otherwise), confirms it and sends what was
  // queued meanwhile.
  boost::asio::awaitable<EngineResult> confirm_resumed();

  // The publisher transport (tracks are added to its connection by the room).
  std::shared_ptr<PeerTransport> publisher() const;
  // What the publisher carries changed: renegotiate it. Must run on the runtime.
  void publisher_negotiation_needed();
  // A request to the server through the session's signal client.
  boost::asio::awaitable<void> send_request(livekit_protocol::SignalRequest request);

  // Ends the tasks, closes the transports, sends a leave (unless the server let us go) and
  // closes the signal client.
  boost::asio::awaitable<void> close(DisconnectReason reason = DisconnectReason::ClientInitiated);
  bool closed() const;

  // How often each transport changed state, for the wait for a connection.
  struct PcChangeCounts {
    uint32_t publisher_connected = 0, publisher_other = 0, subscriber_connected = 0, subscriber_other = 0;
  };
  PcChangeCounts pc_change_counts() const;
  // Until the transports this session needs are connected (Connection "closed" when the
  // session closes meanwhile). With `expected`, a transport that has not reached Connected
  // anew since those counts counts only when it saw no other change and `settle` has
  // passed since `start`.
  boost::asio::awaitable<EngineResult> wait_pc_connected(zorv_rt::Instant start, zorv_rt::Duration settle,
                                                         std::optional<PcChangeCounts> expected);

  bool single_pc_mode() const;
  bool subscriber_primary() const { return subscriber_primary_; }
  bool publisher_negotiation_requested() const;
  std::shared_ptr<signal_client::SignalClient> signal_client() const;
  const std::shared_ptr<DataPacketCryptor>& cryptor() const;
  // Identities in participant updates are collected from a resume until taken.
  void begin_collecting_identities();
  std::optional<std::set<std::string>> take_seen_identities();
  // The server's answer to the request sent with this id (register before sending).
  zorv_rt::oneshot::Receiver<livekit_protocol::RequestResponse> expect_request_response(uint32_t request_id);
  // The same for data-blob requests: the server's answer to a store, and to a fetch.
  zorv_rt::oneshot::Receiver<livekit_protocol::StoreDataBlobResponse> expect_blob_stored(uint32_t request_id);
  zorv_rt::oneshot::Receiver<livekit_protocol::GetDataBlobResponse> expect_blob(uint32_t request_id);
  // Single-connection mode: the track id the server gave each media section.
  std::optional<std::string> track_id_of_mid(const std::string& mid) const;

  // The AddTrack requests of this session waiting for the server's answer.
  PendingTracks& pending_tracks() { return pending_tracks_; }

  // What a resumed session tells the server it holds: its descriptions, data channels (with
  // target 0 publisher, 1 subscriber, in the order the server expects) and receive states.
  struct SyncView {
    bool single_pc = false;
    std::shared_ptr<PeerTransport> publisher;
    std::shared_ptr<PeerTransport> subscriber;
    std::vector<std::pair<std::shared_ptr<livekit_ffi::DataChannel>, uint32_t>> data_channels;
    std::vector<std::pair<std::string, uint32_t>> receive_states;
  };
  SyncView sync_view() const;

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
  bool subscriber_primary_ = false;
  std::atomic<uint64_t> max_message_size_{64000};
  PendingTracks pending_tracks_;
};

}  // namespace livekit::rtc_engine
