/*
 * Holds the state of a room and its participants as plain value records whose members all have
 * defaults, so a fresh record is zero, false or empty throughout. Room describes the room itself,
 * while ParticipantInfo gathers one participant's tracks, permission and attributes. A plain
 * member cannot tell "not sent" from its default; the optional ones can. The enums have a fixed
 * 32-bit type, so a variable may hold a number with no enumerator, and a switch over one needs to
 * allow for that.
 */
#pragma once
// Room and participant records.
#include "protocol/data_track.h"

namespace livekit_protocol {

// The same reasons serve ParticipantInfo and LeaveRequest. Zero is UnknownReason, so a reason
// nobody set reads as unknown.
enum class DisconnectReason : std::int32_t {
  UnknownReason = 0,
  ClientInitiated = 1,
  DuplicateIdentity = 2,
  ServerShutdown = 3,
  ParticipantRemoved = 4,
  RoomDeleted = 5,
  StateMismatch = 6,
  JoinFailure = 7,
  Migration = 8,
  SignalClose = 9,
  RoomClosed = 10,
  UserUnavailable = 11,
  UserRejected = 12,
  SipTrunkFailure = 13,
  ConnectionTimeout = 14,
  MediaFailure = 15,
  AgentError = 16,
};
enum class ClientCapability : std::int32_t { CapUnused = 0, CapPacketTrailer = 1, CapCompressionDeflateRaw = 2 };
std::string_view enum_name(DisconnectReason v);
std::string_view enum_name(ClientCapability v);

struct Room {
  std::string sid{};
  std::string name{};
  std::uint32_t empty_timeout = 0;
  std::uint32_t departure_timeout = 0;
  std::uint32_t max_participants = 0;
  std::int64_t creation_time = 0;
  std::int64_t creation_time_ms = 0;
  std::string turn_password{};  // a credential: never shown in the text form
  std::vector<Codec> enabled_codecs{};
  std::string metadata{};
  std::uint32_t num_participants = 0;
  std::uint32_t num_publishers = 0;
  bool active_recording = false;
  std::optional<TimedVersion> version{};
  ZORV_PROTO_RECORD(Room);
};

struct ParticipantPermission {
  bool can_subscribe = false;
  bool can_publish = false;
  bool can_publish_data = false;
  std::vector<TrackSource> can_publish_sources{};
  bool hidden = false;
  bool recorder = false;
  bool can_update_metadata = false;
  bool agent = false;
  bool can_subscribe_metrics = false;
  bool can_manage_agent_session = false;
  ZORV_PROTO_RECORD(ParticipantPermission);
};

struct ParticipantInfo {
  enum class State : std::int32_t { Joining = 0, Joined = 1, Active = 2, Disconnected = 3 };
  // Values jump from 4 to 7; the name list in room.cpp must keep matching that gap.
  enum class Kind : std::int32_t { Standard = 0, Ingress = 1, Egress = 2, Sip = 3, Agent = 4, Connector = 7, Bridge = 8 };
  enum class KindDetail : std::int32_t {
    CloudAgent = 0,
    Forwarded = 1,
    ConnectorWhatsapp = 2,
    ConnectorTwilio = 3,
    BridgeRtsp = 4,
    Simulation = 5,
  };
  std::string sid{};
  std::string identity{};
  State state{};
  std::vector<TrackInfo> tracks{};
  std::string metadata{};
  std::int64_t joined_at = 0;
  std::int64_t joined_at_ms = 0;
  std::string name{};
  std::uint32_t version = 0;
  // Empty means no permission record was given, which differs from a record present with every
  // flag false.
  std::optional<ParticipantPermission> permission{};
  std::string region{};
  bool is_publisher = false;
  Kind kind{};
  // The map keeps keys unique and sorted, so iteration order does not reflect the order of
  // insertion.
  std::map<std::string, std::string> attributes{};
  // Also UnknownReason by default for a participant still connected, so read state before drawing
  // conclusions from it.
  DisconnectReason disconnect_reason{};
  std::vector<KindDetail> kind_details{};
  std::vector<DataTrackInfo> data_tracks{};
  std::int32_t client_protocol = 0;
  std::vector<ClientCapability> capabilities{};
  ZORV_PROTO_RECORD(ParticipantInfo);
};
// These overloads come after the struct because a nested enum cannot be named until its class is
// defined.
std::string_view enum_name(ParticipantInfo::State v);
std::string_view enum_name(ParticipantInfo::Kind v);
std::string_view enum_name(ParticipantInfo::KindDetail v);

struct ParticipantTracks {
  std::string participant_sid{};
  std::vector<std::string> track_sids{};
  ZORV_PROTO_RECORD(ParticipantTracks);
};

// An empty name or metadata looks the same as one left out, since neither is optional.
struct UpdateParticipantMetadata {
  std::string metadata{};
  std::string name{};
  std::map<std::string, std::string> attributes{};
  std::uint32_t request_id = 0;
  ZORV_PROTO_RECORD(UpdateParticipantMetadata);
};

}  // namespace livekit_protocol
