#pragma once
// What travels between the engine and the room's data-track managers. The managers (local:
// packetising and publication handles; remote: subscriptions and reassembly) live with the
// room; the engine only carries these values to and from the server and the "_data_track"
// channels. Inputs reach the room inside LocalDataTrackInput / RemoteDataTrackInput events.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/livekit_protocol.h"

namespace livekit::rtc_engine::data_track {

// Outputs of the local manager, carried by the engine in the order they come.
struct PublishRequest {
  uint16_t handle = 0;
  std::string name;
  livekit_protocol::Encryption::Type encryption{};
  std::optional<livekit_protocol::DataTrackFrameEncoding> frame_encoding;
  std::optional<livekit_protocol::DataTrackSchemaId> schema;
};
struct UnpublishRequest {
  uint16_t handle = 0;
};
// The packets of one frame, in order; sent whole or (displaced by a newer frame) not at all.
struct FramePackets {
  std::vector<std::vector<uint8_t>> packets;
};
using LocalOutput = std::variant<PublishRequest, UnpublishRequest, FramePackets>;

// Inputs for the local manager: the server's answers to its requests.
struct Published {
  livekit_protocol::DataTrackInfo info;
};
struct PublishRefused {
  enum class Why { NotAllowed, InvalidName, DuplicateName, Internal };
  uint16_t handle = 0;
  Why why = Why::Internal;
  std::string message;  // the server's words, for Internal
};
struct Unpublished {
  uint16_t handle = 0;
};
using LocalInput = std::variant<Published, PublishRefused, Unpublished>;

// Inputs for the remote manager.
struct PacketReceived {
  std::vector<uint8_t> bytes;
};
// The data tracks each remote participant publishes, from a participant update (the local
// participant left out).
struct ParticipantTracks {
  struct Participant {
    std::string identity;
    std::string sid;
    std::vector<livekit_protocol::DataTrackInfo> tracks;
  };
  std::vector<Participant> participants;
};
// Which subscriber handle carries which remote track, from the server.
struct SubscriberHandles {
  std::map<uint16_t, livekit_protocol::PublishedDataTrack> handles;
};
using RemoteInput = std::variant<PacketReceived, ParticipantTracks, SubscriberHandles>;

}  // namespace livekit::rtc_engine::data_track
