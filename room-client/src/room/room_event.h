#pragma once
// What the room tells its subscribers, and the dispatcher that fans it out: one unbounded
// channel per subscriber, so the room never waits for anyone.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "data_stream/incoming_stream_manager.h"
#include "data_track/remote_manager.h"
#include "protocol/room.h"
#include "room/e2ee/manager.h"
#include "room/participant/participant.h"
#include "rtc_engine/engine_error.h"
#include "rtc_engine/session_event.h"
#include "zorv_rt/mpsc_unbounded.h"

namespace livekit::room {

enum class ConnectionState : std::int32_t { Disconnected = 0, Connected = 1, Reconnecting = 2 };

using participant::ConnectionQuality;
using participant::LocalParticipant;
using participant::Participant;
using participant::RemoteParticipant;
using publication::LocalTrackPublication;
using publication::RemoteTrackPublication;
using publication::TrackPublication;
using track::LocalTrack;
using track::RemoteTrack;
using track::TrackSid;

struct RoomInfo {
  std::optional<std::string> sid;  // only a valid "RM_" sid is kept
  std::string name;
  std::string metadata;
  std::int64_t creation_time_ms = 0;
  std::uint32_t empty_timeout = 0;
  std::uint32_t departure_timeout = 0;
  std::uint32_t max_participants = 0;
  std::uint32_t num_publishers = 0;
  std::uint32_t num_participants = 0;
  bool active_recording = false;
  ConnectionState connection_state = ConnectionState::Disconnected;
  // Below these many bytes waiting in a data channel, the channel counts as drained.
  std::uint64_t reliable_buffered_amount_low_threshold = 2 * 1024 * 1024;
  std::uint64_t lossy_buffered_amount_low_threshold = 2 * 1024 * 1024;
};

// Every event holds shared handles: a copy refers to the same participant, publication and track.
struct RoomEvent {
  struct ParticipantConnected {
    RemoteParticipant participant;
  };
  struct ParticipantActive {
    RemoteParticipant participant;
  };
  struct ParticipantDisconnected {
    RemoteParticipant participant;
  };
  struct LocalTrackPublished {
    LocalTrackPublication publication;
    LocalTrack track;
    LocalParticipant participant;
  };
  struct LocalTrackUnpublished {
    LocalTrackPublication publication;
    LocalParticipant participant;
  };
  // A local track published anew after the engine restarted, with the sid it had before.
  struct LocalTrackRepublished {
    TrackSid previous_sid;
    LocalTrackPublication publication;
    LocalTrack track;
    LocalParticipant participant;
  };
  // A remote participant subscribed to one of the local tracks.
  struct LocalTrackSubscribed {
    LocalTrack track;
  };
  struct TrackSubscribed {
    RemoteTrack track;
    RemoteTrackPublication publication;
    RemoteParticipant participant;
  };
  struct TrackUnsubscribed {
    RemoteTrack track;
    RemoteTrackPublication publication;
    RemoteParticipant participant;
  };
  struct TrackSubscriptionFailed {
    RemoteParticipant participant;
    TrackSid track_sid;
    std::string error;
  };
  struct TrackPublished {
    RemoteTrackPublication publication;
    RemoteParticipant participant;
  };
  struct TrackUnpublished {
    RemoteTrackPublication publication;
    RemoteParticipant participant;
  };
  struct TrackMuted {
    Participant participant;
    TrackPublication publication;
  };
  struct TrackUnmuted {
    Participant participant;
    TrackPublication publication;
  };
  struct ParticipantMetadataChanged {
    Participant participant;
    std::string old_metadata;
    std::string metadata;
  };
  struct ParticipantNameChanged {
    Participant participant;
    std::string old_name;
    std::string name;
  };
  struct ParticipantAttributesChanged {
    Participant participant;
    std::map<std::string, std::string> changed_attributes;
  };
  struct ParticipantEncryptionStatusChanged {
    Participant participant;
    bool is_encrypted = false;
  };
  struct ParticipantPermissionChanged {
    Participant participant;
    std::optional<livekit_protocol::ParticipantPermission> permission;
  };
  // Quietest first, loudest last.
  struct ActiveSpeakersChanged {
    std::vector<Participant> speakers;
  };
  struct ConnectionQualityChanged {
    Participant participant;
    ConnectionQuality quality{};
  };
  struct DataReceived {
    std::vector<std::uint8_t> payload;
    std::optional<std::string> topic;
    rtc_engine::DataPacketKind kind{};
    std::optional<std::string> participant_identity;
  };
  struct TextStreamOpened {
    std::shared_ptr<data_stream::StreamReader> reader;
    std::string topic;
    std::string participant_identity;
  };
  struct ByteStreamOpened {
    std::shared_ptr<data_stream::StreamReader> reader;
    std::string topic;
    std::string participant_identity;
  };
  struct E2eeStateChanged {
    Participant participant;
    e2ee::FrameCryptionState state{};
  };
  struct ConnectionStateChanged {
    ConnectionState state;
  };
  // The participants already in the room when it was joined, each with its publications.
  struct Connected {
    std::vector<std::pair<RemoteParticipant, std::vector<RemoteTrackPublication>>> participants_with_tracks;
  };
  // Chat, transcriptions, keypad digits and data-stream parts from other participants.
  struct ChatMessage {
    rtc_engine::ChatMessage message;
    std::optional<RemoteParticipant> participant;  // present whenever the room sends it
  };
  struct TranscriptionReceived {
    std::optional<Participant> participant;  // the local participant or a remote one
    std::optional<TrackPublication> publication;  // that participant's publication of the named sid
    std::vector<rtc_engine::TranscriptionSegment> segments;
  };
  struct SipDTMFReceived {
    std::uint32_t code = 0;
    std::optional<std::string> digit;
    std::optional<RemoteParticipant> participant;
  };
  struct StreamHeaderReceived {
    livekit_protocol::DataStreamHeader header;
    std::string participant_identity;
  };
  struct StreamChunkReceived {
    livekit_protocol::DataStreamChunk chunk;
    std::string participant_identity;
  };
  struct StreamTrailerReceived {
    livekit_protocol::DataStreamTrailer trailer;
    std::string participant_identity;
  };
  // Room information and tokens.
  struct RoomMetadataChanged {
    std::string old_metadata;
    std::string metadata;
  };
  struct RoomUpdated {
    RoomInfo room;
  };
  struct TokenRefreshed {
    std::string token;
  };
  struct DataChannelBufferedAmountLowThresholdChanged {
    rtc_engine::DataPacketKind kind{};
    std::uint64_t threshold = 0;
  };
  struct Disconnected {
    rtc_engine::DisconnectReason reason{};
  };
  struct Reconnecting {};
  struct Reconnected {};
  struct Moved {
    RoomInfo room;
  };
  struct ParticipantsUpdated {
    std::vector<Participant> participants;
  };
  // A room operation that runs on its own (resynchronisation, republishing) failed.
  struct RoomFailed {
    std::string error;
  };

  // Another participant published a data track, or stopped publishing it.
  struct DataTrackPublished {
    data_track::RemoteDataTrack track;
  };
  struct DataTrackUnpublished {
    std::string sid;
  };

  std::variant<ParticipantConnected, ParticipantActive, ParticipantDisconnected, LocalTrackPublished,
               LocalTrackUnpublished, LocalTrackRepublished, LocalTrackSubscribed, TrackSubscribed, TrackUnsubscribed,
               TrackSubscriptionFailed, TrackPublished, TrackUnpublished, TrackMuted, TrackUnmuted,
               ParticipantMetadataChanged, ParticipantNameChanged, ParticipantAttributesChanged,
               ParticipantEncryptionStatusChanged, ParticipantPermissionChanged, ActiveSpeakersChanged,
               ConnectionQualityChanged, DataReceived, TextStreamOpened, ByteStreamOpened, E2eeStateChanged,
               ConnectionStateChanged, Connected, Disconnected, Reconnecting, Reconnected, Moved, ParticipantsUpdated,
               RoomFailed, ChatMessage, TranscriptionReceived, SipDTMFReceived, StreamHeaderReceived,
               StreamChunkReceived, StreamTrailerReceived, RoomMetadataChanged, RoomUpdated, TokenRefreshed,
               DataChannelBufferedAmountLowThresholdChanged, DataTrackPublished, DataTrackUnpublished>
      event;
};

// Copies share one dispatcher, so the handlers the room installs on its participants can hold
// it without holding the room.
class EventDispatcher {
 public:
  zorv_rt::mpsc::UnboundedReceiver<RoomEvent> register_subscriber() const;
  // Sends to every subscriber; subscribers whose receiver is gone are forgotten.
  void dispatch(const RoomEvent& event) const;
  void clear() const;

 private:
  struct State {
    std::mutex mutex;  // innermost lock of the room
    std::vector<zorv_rt::mpsc::UnboundedSender<RoomEvent>> senders;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace livekit::room
