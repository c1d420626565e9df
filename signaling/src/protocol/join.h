/*
 * Value records that share their building blocks: join and reconnect both carry ICE servers,
 * client configuration and server information, while join and room-move both carry a room and its
 * participants. A change to a shared record therefore alters several responses at once. Nothing
 * here checks ranges or required members, so readers must handle absent optionals.
 */
#pragma once
// Server and client configuration records; join, reconnect, room-move and pong responses.
#include "protocol/room.h"

namespace livekit_protocol {

// Unset is 0 and is left off the wire, so a missing setting reads as Unset, distinct from
// Disabled, which is written as 1.
enum class ClientConfigSetting : std::int32_t { Unset = 0, Disabled = 1, Enabled = 2 };
std::string_view enum_name(ClientConfigSetting v);

struct IceServer {
  std::vector<std::string> urls{};
  std::string username{};
  std::string credential{};  // never shown in the text form
  ZORV_PROTO_RECORD(IceServer);
};

struct VideoConfiguration {
  ClientConfigSetting hardware_encoder{};
  ZORV_PROTO_RECORD(VideoConfiguration);
};

struct DisabledCodecs {
  std::vector<Codec> codecs{};
  std::vector<Codec> publish{};
  ZORV_PROTO_RECORD(DisabledCodecs);
};

struct ClientConfiguration {
  std::optional<VideoConfiguration> video{};
  std::optional<VideoConfiguration> screen{};
  ClientConfigSetting resume_connection{};
  std::optional<DisabledCodecs> disabled_codecs{};
  ClientConfigSetting force_relay{};
  ZORV_PROTO_RECORD(ClientConfiguration);
};

struct ServerInfo {
  enum class Edition : std::int32_t { Standard = 0, Cloud = 1 };
  Edition edition{};
  std::string version{};
  std::int32_t protocol = 0;
  std::string region{};
  std::string node_id{};
  std::string debug_info{};
  std::int32_t agent_protocol = 0;
  ZORV_PROTO_RECORD(ServerInfo);
};
// Declared at namespace scope so that lookup through the enumeration's namespace finds it; without
// a visible declaration the text form would fall back to the number.
std::string_view enum_name(ServerInfo::Edition v);

struct JoinResponse {
  std::optional<Room> room{};
  std::optional<ParticipantInfo> participant{};
  std::vector<ParticipantInfo> other_participants{};
  std::string server_version{};
  std::vector<IceServer> ice_servers{};
  bool subscriber_primary = false;
  std::string alternative_url{};
  std::optional<ClientConfiguration> client_configuration{};
  std::string server_region{};
  // Zero is not written, so a missing value also reads as 0. A negative one is sign-extended to 64
  // bits and takes ten bytes.
  std::int32_t ping_timeout = 0;   // seconds
  std::int32_t ping_interval = 0;  // seconds
  std::optional<ServerInfo> server_info{};
  Bytes sif_trailer{};
  std::vector<Codec> enabled_publish_codecs{};
  bool fast_publish = false;
  ZORV_PROTO_RECORD(JoinResponse);
};

struct ReconnectResponse {
  std::vector<IceServer> ice_servers{};
  std::optional<ClientConfiguration> client_configuration{};
  std::optional<ServerInfo> server_info{};
  // Sequence 0 and a missing field look the same after decoding.
  std::uint32_t last_message_seq = 0;
  ZORV_PROTO_RECORD(ReconnectResponse);
};

struct RoomMovedResponse {
  std::optional<Room> room{};
  std::string token{};  // an access token: never shown in the text form
  std::optional<ParticipantInfo> participant{};
  std::vector<ParticipantInfo> other_participants{};
  ZORV_PROTO_RECORD(RoomMovedResponse);
};

struct Pong {
  std::int64_t last_ping_timestamp = 0;  // ms since the Unix epoch, echoed from the ping
  std::int64_t timestamp = 0;
  ZORV_PROTO_RECORD(Pong);
};

}  // namespace livekit_protocol
