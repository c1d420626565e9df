#pragma once
// A joined room of the media server: its participants, its connection state and the
// events it turns the engine's events into. Made only by Room::connect.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "data_stream/incoming_stream_manager.h"
#include "data_stream/outgoing_text_stream.h"
#include "room/options/room_error.h"
#include "room/room_data_tracks.h"
#include "room/room_data.h"
#include "room/room_event.h"
#include "room/rpc_answering.h"
#include "room/rpc_tables.h"
#include "rtc_engine/lk_runtime.h"
#include "rtc_engine/rtc_engine.h"
#include "utils/promise.h"
#include "zorv_rt/async_mutex.h"
#include "zorv_rt/task.h"
#include "zorv_rt/watch.h"

namespace livekit::room {

using E2eeOptions = e2ee::E2eeOptions;

struct RoomOptions {
  rtc_engine::EngineOptions engine;
  // Further engine connect attempts after the first.
  std::uint32_t connect_retries = 3;
  bool dynacast = true;
  // End-to-end encryption of media and data packets; `e2ee` is the older form, used only
  // when `encryption` is empty, and then without data packet encryption.
  std::optional<E2eeOptions> encryption;
  std::optional<E2eeOptions> e2ee;
  RpcLimits rpc;
  RpcCallLimits rpc_calls;
  // How long one engine event may take before the room task says so in the log.
  std::chrono::milliseconds handler_watchdog{10'000};
  // How long a remote track whose participant the room does not know yet is kept for it.
  std::chrono::milliseconds early_track_wait{5'000};
  // Time limits of telling the server the room's state after a resume, and of publishing
  // every local track again after a restart.
  std::chrono::milliseconds sync_state_timeout{10'000};
  std::chrono::milliseconds republish_timeout{30'000};
};


class Room : public std::enable_shared_from_this<Room> {
 public:
  struct Connected {
    std::shared_ptr<Room> room;
    zorv_rt::mpsc::UnboundedReceiver<RoomEvent> events;
  };

  // Up to connect_retries + 1 engine connect attempts; a token the server rejects (401 or
  // 403) is not tried again. The first two events are Connected and ConnectionStateChanged.
  static boost::asio::awaitable<std::expected<Connected, RoomError>> connect(std::string url, std::string token,
                                                                          RoomOptions options);

  // Sends `text` as a data stream to the option's destinations (everyone when empty).
  boost::asio::awaitable<std::expected<data_stream::TextStreamInfo, data_stream::DataStreamError>> send_text(
      std::string text, data_stream::TextStreamOptions options);

  // Publishes a data track of ours; resolves once the server has accepted it.
  boost::asio::awaitable<data_track::PublishResult> publish_data_track(data_track::DataTrackOptions options);
  // What the remote data-track manager delivered and dropped so far.
  std::shared_ptr<data_track::RemoteTrackStats> data_track_stats() const;

  // Sends `data` as a byte stream (a file's content under `name`) to the option's destinations.
  boost::asio::awaitable<std::expected<data_stream::TextStreamInfo, data_stream::DataStreamError>> send_bytes(
      std::vector<std::uint8_t> data, std::string name, data_stream::TextStreamOptions options);

  // Data packets, chat, keypad digits and transcriptions for other participants; the engine
  // stamps us as the sender.
  boost::asio::awaitable<std::expected<void, RoomError>> publish_data(DataPublish data);
  boost::asio::awaitable<std::expected<rtc_engine::ChatMessage, RoomError>> send_chat_message(ChatPublish chat);
  boost::asio::awaitable<std::expected<void, RoomError>> publish_dtmf(std::uint32_t code, std::string digit);
  boost::asio::awaitable<std::expected<void, RoomError>> publish_transcription(TranscriptionPublish transcription);

  // Calls `method` of another participant and waits for its answer: the handler's text, the
  // callee's error, or a built-in error (1401 not in the room, 1402 payload too large, 1501
  // no acknowledgement in time, 1502 no answer in time, 1503 callee left, 1505 not sent).
  boost::asio::awaitable<std::expected<std::string, RpcError>> perform_rpc(PerformRpcParams params);

  // Applies the server's room record; changes are announced as RoomMetadataChanged and
  // RoomUpdated. A valid sid resolves the sid promise the first time.
  void update_room_info(livekit_protocol::Room room);
  // The server issued a new access token: the room's subscribers learn it.
  void update_token(const std::string& url, const std::string& token);

  // Leaves the room and ends every task of the room; later calls find it closed.
  boost::asio::awaitable<std::expected<void, RoomError>> close();

  ~Room();

  RoomInfo info() const;
  // The room's sid, once the server has given a valid one.
  boost::asio::awaitable<std::optional<std::string>> sid() { return sid_promise_.result(); }
  ConnectionState connection_state() const;
  const LocalParticipant& local_participant() const { return local_; }
  // Copies: callers hold no lock of the room.
  std::map<std::string, RemoteParticipant> remote_participants() const;  // by identity
  std::optional<RemoteParticipant> participant_by_identity(const std::string& identity) const;
  std::optional<RemoteParticipant> participant_by_sid(const std::string& sid) const;
  std::vector<Participant> active_speakers() const;
  const e2ee::E2eeManager& e2ee_manager() const { return e2ee_; }
  zorv_rt::mpsc::UnboundedReceiver<RoomEvent> subscribe() { return dispatcher_.register_subscriber(); }
  // What the text-stream sender needs of a receiver: 0 and none for an unknown identity.
  std::int32_t client_protocol_of(const std::string& identity) const;
  std::vector<livekit_protocol::ClientCapability> capabilities_of(const std::string& identity) const;

  RpcServer& rpc_server() { return *rpc_.server; }
  RpcClient& rpc_client() { return *rpc_.client; }

  // A data packet from another participant, with the sender the server stamped on it:
  // procedure calls and their answers, and the parts of data streams.
  void handle_data_packet(livekit_protocol::DataPacket packet, const std::string& sender_identity,
                          livekit_protocol::Encryption::Type encryption);
  const std::shared_ptr<rtc_engine::RtcEngine>& engine() const { return engine_; }

  // True when the state changed; Disconnected is final.
  bool update_connection_state(ConnectionState state);

  // Applies the server's participant records (joins, changes, departures).
  void handle_participant_update(const std::vector<livekit_protocol::ParticipantInfo>& updates);

  // Tasks of the room still running, for tests: 0 after close.
  std::size_t running_tasks() const;
  // Detached work of the room (track subscriptions, resynchronisation, republishing) still
  // running, for tests.
  std::size_t running_work() const;

  // Handles one engine event as the room task does. For tests of orders the server cannot be
  // made to produce (a track that overtakes its participant's announcement).
  void handle_engine_event_for_test(rtc_engine::EngineEvent event) { handle_engine_event(std::move(event)); }

  // Tells the server again which tracks this client holds (after a resume).
  boost::asio::awaitable<void> send_sync_state();

 private:
  // Hands a built stream's packets to the data task and waits for their fate.
  boost::asio::awaitable<std::expected<data_stream::TextStreamInfo, data_stream::DataStreamError>> send_stream(
      data_stream::TextStreamBatch batch);

  Room(std::shared_ptr<rtc_engine::RtcEngine> engine, RoomOptions options, LocalParticipant local,
       e2ee::E2eeManager e2ee);
  void handle_engine_event(rtc_engine::EngineEvent event);
  // One handler per engine event, grouped by concern in the room_events_*.cpp files.
  using E = rtc_engine::EngineEvent;
  // Data packets, procedure calls, data streams, room information and tokens.
  void on_engine_event(E::Data& e);
  void on_engine_event(E::ChatMessage& e);
  void on_engine_event(E::Transcription& e);
  void on_engine_event(E::SipDTMF& e);
  void on_engine_event(E::RpcRequest& e);
  void on_engine_event(E::RpcResponse& e);
  void on_engine_event(E::RpcAck& e);
  void on_engine_event(E::DataStreamHeader& e);
  void on_engine_event(E::DataStreamChunk& e);
  void on_engine_event(E::DataStreamTrailer& e);
  void on_engine_event(E::DataChannelBufferedAmountLowThresholdChanged& e);
  void on_engine_event(E::RoomUpdate& e);
  void on_engine_event(E::RefreshToken& e);
  // Participants, their tracks, speakers and quality.
  void on_engine_event(E::ParticipantUpdate& e);
  void on_engine_event(E::MediaTrack& e);
  void on_engine_event(E::TrackMuted& e);
  void on_engine_event(E::SubscribedQualityUpdate& e);
  void on_engine_event(E::RefreshPublishingLayers& e);
  void on_engine_event(E::LocalTrackSubscribed& e);
  void on_engine_event(E::SpeakersChanged& e);
  void on_engine_event(E::ConnectionQuality& e);
  // Resume, restart, move and the end of the connection.
  void on_engine_event(E::ParticipantReconcile& e);
  void on_engine_event(E::Resuming& e);
  void on_engine_event(E::Resumed& e);
  void on_engine_event(E::SignalResumed& e);
  void on_engine_event(E::Restarting& e);
  void on_engine_event(E::Restarted& e);
  void on_engine_event(E::SignalRestarted& e);
  void on_engine_event(E::RoomMoved& e);
  void on_engine_event(E::Disconnected& e);
  // Data tracks.
  void on_engine_event(E::LocalDataTrackInput& e);
  void on_engine_event(E::RemoteDataTrackInput& e);

  // Participants (participant_updates.cpp).
  RemoteParticipant create_participant(const livekit_protocol::ParticipantInfo& info);
  // What a participant of ours or of the others starts from: the server's record of it.
  static participant::ParticipantInner::Create participant_from_record(const livekit_protocol::ParticipantInfo& info,
                                                                      std::shared_ptr<rtc_engine::RtcEngine> engine);
  void handle_participant_disconnected(const RemoteParticipant& participant);
  void reconcile_participants(const std::set<std::string>& seen_identities);
  void install_local_handlers();
  // The local participant, or the remote participant with that sid.
  std::optional<Participant> find_participant_by_sid(const std::string& sid) const;
  // Remote tracks whose participant the room does not know yet (room_events_participants.cpp).
  void adopt_early_tracks(const RemoteParticipant& participant);
  void attach_media_track(const RemoteParticipant& participant, std::string track_sid,
                          std::shared_ptr<livekit_ffi::MediaStreamTrack> track,
                          std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver);

  void apply_room_record(const livekit_protocol::Room& room);
  // Disconnected for good: announced once, and the room closes itself unless the client asked.
  void handle_disconnected(rtc_engine::DisconnectReason reason);
  boost::asio::awaitable<std::expected<void, RoomError>> close_inner(rtc_engine::DisconnectReason reason);

  // Resynchronisation (room_resync.cpp): each runs on its own under a time limit, and a
  // failure reaches the subscribers as RoomFailed.
  void start_sync_state(std::optional<rtc_engine::EngineEvent::Ack> done);
  void start_republish();
  void start_subscription_permission();
  boost::asio::awaitable<void> republish_tracks(std::unordered_map<TrackSid, LocalTrackPublication> publications);
  // Runs `work` as a task the room counts; on a hard time limit when `limit` is set.
  void spawn_work(boost::asio::awaitable<void> work, const char* name,
                  std::optional<std::chrono::milliseconds> limit = std::nullopt);

  static boost::asio::awaitable<void> room_task(std::weak_ptr<Room> weak, rtc_engine::EngineEventReceiver events,
                                                zorv_rt::watch::Receiver<bool> close);
  // One batch of data-stream packets, published in order; the answer tells whether all went.
  struct SendRequest {
    std::vector<livekit_protocol::DataPacket> packets;
    zorv_rt::oneshot::Sender<bool> answer;
  };
  static boost::asio::awaitable<void> data_stream_send_task(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                                            zorv_rt::mpsc::UnboundedReceiver<SendRequest> requests,
                                                            zorv_rt::watch::Receiver<bool> close);
  data_stream::ReceiverLookup receiver_lookup() const;
  static boost::asio::awaitable<void> stream_event_task(std::weak_ptr<Room> weak,
                                                        zorv_rt::mpsc::UnboundedReceiver<data_stream::IncomingStreamEvent> events);

  const RoomOptions options_;
  const std::shared_ptr<rtc_engine::RtcEngine> engine_;
  EventDispatcher dispatcher_;
  RpcAnswering rpc_;
  const LocalParticipant local_;
  const e2ee::E2eeManager e2ee_;

  utils::Promise<std::string> sid_promise_;
  mutable std::shared_mutex info_mutex_;
  RoomInfo info_;
  bool was_disconnected_ = false;

  mutable std::shared_mutex participants_mutex_;
  std::map<std::string, RemoteParticipant> remote_;  // by identity
  // The identity of each participant in remote_ by its sid (the server's records name them by
  // sid: a scan per record would make one large update quadratic). Guarded as remote_.
  std::unordered_map<std::string, std::string> identity_by_sid_;
  mutable std::shared_mutex speakers_mutex_;
  std::vector<Participant> active_speakers_;

  struct EarlyTrack {
    std::string participant_sid;
    std::string track_sid;
    std::shared_ptr<livekit_ffi::MediaStreamTrack> track;
    std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver;
    std::uint64_t id = 0;
  };
  std::mutex early_tracks_mutex_;
  std::vector<EarlyTrack> early_tracks_;
  std::uint64_t next_early_track_ = 0;

  std::optional<zorv_rt::mpsc::UnboundedSender<data_stream::IncomingStreamInput>> incoming_streams_;
  std::optional<zorv_rt::mpsc::UnboundedSender<SendRequest>> task_channel_;

  // The room's tasks and its close signal; taken by close.
  struct Tasks {
    zorv_rt::watch::Sender<bool> close_signal;
    std::vector<zorv_rt::JoinHandle<void>> handles;
  };
  zorv_rt::AsyncMutex tasks_mutex_;
  std::optional<Tasks> tasks_;
  // Set once the room closes: its detached work ends with it.
  zorv_rt::watch::Sender<bool> closing_ = zorv_rt::watch::channel<bool>(false).first;
  // Counts the room's tasks that have not yet returned, and its detached work.
  std::shared_ptr<std::atomic<int>> live_tasks_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> live_work_ = std::make_shared<std::atomic<int>>(0);

  // Data tracks: the managers and their tasks, started with the room's other tasks.
  void start_data_tracks(Tasks& tasks, zorv_rt::watch::Receiver<bool> close);
  std::shared_ptr<RoomDataTracks> data_tracks_;

  // The shared WebRTC runtime, held while the room lives when no factory of its own was given:
  // the engine's sessions, the encryption manager and local tracks then all use one factory.
  std::shared_ptr<rtc_engine::LkRuntime> runtime_;
};

}  // namespace livekit::room
