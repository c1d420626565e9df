#pragma once
// What the room tells its subscribers, and the dispatcher that fans it out: one unbounded
// channel per subscriber, so the room never waits for anyone.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data_stream/incoming_stream_manager.h"
#include "data_track/remote_manager.h"
#include "protocol/room.h"
#include "rtc_engine/engine_error.h"
#include "rtc_engine/session_event.h"
#include "zorv_rt/mpsc_unbounded.h"

namespace livekit::room {

enum class ConnectionState : std::int32_t { Disconnected = 0, Connected = 1, Reconnecting = 2 };

// A copy of what the room knows of one remote participant.
struct ParticipantSnapshot {
  std::string sid;
  std::string identity;
  std::string name;
  std::string metadata;
  std::map<std::string, std::string> attributes;
  livekit_protocol::ParticipantInfo::State state{};
  livekit_protocol::ParticipantInfo::Kind kind{};
  std::int32_t client_protocol = 0;
  std::vector<livekit_protocol::ClientCapability> capabilities;
};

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
  std::uint64_t reliable_buffered_amount_low_threshold = 0;
  std::uint64_t lossy_buffered_amount_low_threshold = 0;
};

struct RoomEvent {
  struct Connected {
    std::vector<ParticipantSnapshot> participants;
  };
  struct ConnectionStateChanged {
    ConnectionState state;
  };
  struct ParticipantConnected {
    ParticipantSnapshot participant;
  };
  struct ParticipantActive {
    ParticipantSnapshot participant;
  };
  struct ParticipantDisconnected {
    ParticipantSnapshot participant;
  };
  struct ParticipantsUpdated {
    std::vector<ParticipantSnapshot> participants;
  };
  struct ParticipantMetadataChanged {
    std::string identity;
    std::string old_metadata;
    std::string metadata;
  };
  struct ParticipantNameChanged {
    std::string identity;
    std::string old_name;
    std::string name;
  };
  struct ParticipantAttributesChanged {
    std::string identity;
    std::map<std::string, std::string> changed;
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
  // Chat, transcriptions, keypad digits and data-stream parts from other participants.
  struct ChatMessage {
    rtc_engine::ChatMessage message;
    ParticipantSnapshot participant;
  };
  struct TranscriptionReceived {
    std::optional<ParticipantSnapshot> participant;  // the local participant or a remote one
    std::optional<std::string> publication_sid;      // a valid track sid of that participant
    std::vector<rtc_engine::TranscriptionSegment> segments;
  };
  struct SipDTMFReceived {
    std::uint32_t code = 0;
    std::optional<std::string> digit;
    std::optional<ParticipantSnapshot> participant;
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
  struct Reconnecting {};
  struct Reconnected {};
  struct Disconnected {
    rtc_engine::DisconnectReason reason{};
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

  std::variant<Connected, ConnectionStateChanged, ParticipantConnected, ParticipantActive, ParticipantDisconnected,
               ParticipantsUpdated, ParticipantMetadataChanged, ParticipantNameChanged, ParticipantAttributesChanged,
               DataReceived, TextStreamOpened, ByteStreamOpened, Reconnecting, Reconnected, Disconnected, RoomFailed,
               ChatMessage, TranscriptionReceived, SipDTMFReceived, StreamHeaderReceived, StreamChunkReceived,
               StreamTrailerReceived, RoomMetadataChanged, RoomUpdated, TokenRefreshed,
               DataChannelBufferedAmountLowThresholdChanged, DataTrackPublished, DataTrackUnpublished>
      event;
};

class EventDispatcher {
 public:
  zorv_rt::mpsc::UnboundedReceiver<RoomEvent> register_subscriber();
  // Sends to every subscriber; subscribers whose receiver is gone are forgotten.
  void dispatch(const RoomEvent& event);
  void clear();

 private:
  std::mutex mutex_;  // innermost lock of the room
  std::vector<zorv_rt::mpsc::UnboundedSender<RoomEvent>> senders_;
};

}  // namespace livekit::room
