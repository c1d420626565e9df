/*
 * Gives the room and participant enums their printable names and ties the record members from
 * room.h to their protobuf field numbers. Peers identify a field by its number alone, so a number
 * that changes here breaks the exchange even though everything still compiles. Entries follow
 * struct order, not number order: in Room, departure_timeout is 14 yet stands between 3 and 4. The
 * kRedacted marker on turn_password keeps that credential out of the text form.
 */
#include "protocol/room.h"

#include "protocol/describe.h"

namespace livekit_protocol {

using wire::kRedacted;

// Names are matched by position, counting from 0, so a list must follow its enum's values and fill
// each gap. ParticipantInfo::Kind has no 5 or 6; two blank entries hold those places so that
// "Connector" lands on 7 and "Bridge" on 8.
ZORV_ENUM_NAMES(DisconnectReason, "UnknownReason", "ClientInitiated", "DuplicateIdentity", "ServerShutdown",
                "ParticipantRemoved", "RoomDeleted", "StateMismatch", "JoinFailure", "Migration", "SignalClose",
                "RoomClosed", "UserUnavailable", "UserRejected", "SipTrunkFailure", "ConnectionTimeout",
                "MediaFailure", "AgentError")
ZORV_ENUM_NAMES(ClientCapability, "CapUnused", "CapPacketTrailer", "CapCompressionDeflateRaw")
ZORV_ENUM_NAMES(ParticipantInfo::State, "Joining", "Joined", "Active", "Disconnected")
ZORV_ENUM_NAMES(ParticipantInfo::Kind, "Standard", "Ingress", "Egress", "Sip", "Agent", "", "", "Connector", "Bridge")
ZORV_ENUM_NAMES(ParticipantInfo::KindDetail, "CloudAgent", "Forwarded", "ConnectorWhatsapp", "ConnectorTwilio",
                "BridgeRtsp", "Simulation")

ZORV_DESCRIBE(Room, "Room", F(sid, 1), F(name, 2), F(empty_timeout, 3), F(departure_timeout, 14),
              F(max_participants, 4), F(creation_time, 5), F(creation_time_ms, 15), F(turn_password, 6, kRedacted),
              F(enabled_codecs, 7), F(metadata, 8), F(num_participants, 9), F(num_publishers, 11),
              F(active_recording, 10), F(version, 13))

ZORV_DESCRIBE(ParticipantPermission, "ParticipantPermission", F(can_subscribe, 1), F(can_publish, 2),
              F(can_publish_data, 3), F(can_publish_sources, 9), F(hidden, 7), F(recorder, 8),
              F(can_update_metadata, 10), F(agent, 11), F(can_subscribe_metrics, 12),
              F(can_manage_agent_session, 13))

ZORV_DESCRIBE(ParticipantInfo, "ParticipantInfo", F(sid, 1), F(identity, 2), F(state, 3), F(tracks, 4),
              F(metadata, 5), F(joined_at, 6), F(joined_at_ms, 17), F(name, 9), F(version, 10), F(permission, 11),
              F(region, 12), F(is_publisher, 13), F(kind, 14), F(attributes, 15), F(disconnect_reason, 16),
              F(kind_details, 18), F(data_tracks, 19), F(client_protocol, 20), F(capabilities, 21))

ZORV_DESCRIBE(ParticipantTracks, "ParticipantTracks", F(participant_sid, 1), F(track_sids, 2))

ZORV_DESCRIBE(UpdateParticipantMetadata, "UpdateParticipantMetadata", F(metadata, 1), F(name, 2),
              F(attributes, 3), F(request_id, 4))

}  // namespace livekit_protocol
