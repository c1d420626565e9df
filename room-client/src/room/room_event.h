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
               DataTrackPublished, DataTrackUnpublished>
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
