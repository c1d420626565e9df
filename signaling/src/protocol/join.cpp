/*
 * Describes the server's join, reconnect, room-move and pong records for the codec. The kRedacted
 * flag on credential and token changes only the text form, which prints a placeholder; the real
 * value is still encoded and decoded. The flag is not passed down into nested records, so a secret
 * must be flagged in the table of the record that holds it directly.
 */
#include "protocol/join.h"

#include "protocol/describe.h"

namespace livekit_protocol {

using wire::kRedacted;

// Indexed by value, so a default setting prints as "Unset" and an unknown 3 prints as 3.
ZORV_ENUM_NAMES(ClientConfigSetting, "Unset", "Disabled", "Enabled")
ZORV_ENUM_NAMES(ServerInfo::Edition, "Standard", "Cloud")

ZORV_DESCRIBE(IceServer, "IceServer", F(urls, 1), F(username, 2), F(credential, 3, kRedacted))
ZORV_DESCRIBE(VideoConfiguration, "VideoConfiguration", F(hardware_encoder, 1))
ZORV_DESCRIBE(DisabledCodecs, "DisabledCodecs", F(codecs, 1), F(publish, 2))
ZORV_DESCRIBE(ClientConfiguration, "ClientConfiguration", F(video, 1), F(screen, 2), F(resume_connection, 3),
              F(disabled_codecs, 4), F(force_relay, 5))
ZORV_DESCRIBE(ServerInfo, "ServerInfo", F(edition, 1), F(version, 2), F(protocol, 3), F(region, 4), F(node_id, 5),
              F(debug_info, 6), F(agent_protocol, 7))

ZORV_DESCRIBE(JoinResponse, "JoinResponse", F(room, 1), F(participant, 2), F(other_participants, 3),
              F(server_version, 4), F(ice_servers, 5), F(subscriber_primary, 6), F(alternative_url, 7),
              F(client_configuration, 8), F(server_region, 9), F(ping_timeout, 10), F(ping_interval, 11),
              F(server_info, 12), F(sif_trailer, 13), F(enabled_publish_codecs, 14), F(fast_publish, 15))

ZORV_DESCRIBE(ReconnectResponse, "ReconnectResponse", F(ice_servers, 1), F(client_configuration, 2),
              F(server_info, 3), F(last_message_seq, 4))

ZORV_DESCRIBE(RoomMovedResponse, "RoomMovedResponse", F(room, 1), F(token, 2, kRedacted), F(participant, 3),
              F(other_participants, 4))

ZORV_DESCRIBE(Pong, "Pong", F(last_ping_timestamp, 1), F(timestamp, 2))

}  // namespace livekit_protocol
