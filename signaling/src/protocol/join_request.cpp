/*
 * Describes the join request and the wrapper around its encoded form. The wrapper holds plain
 * bytes rather than a nested record, so the JoinRequest has to be encoded before the wrapper is,
 * and decoding the wrapper does not decode the request inside.
 */
#include "protocol/join_request.h"

#include "protocol/describe.h"

namespace livekit_protocol {

// The wire carries the number; these names serve only the text form.
ZORV_ENUM_NAMES(JoinRequestCompression, "None", "Gzip")

ZORV_DESCRIBE(ClientInfo, "ClientInfo", F(sdk, 1), F(version, 2), F(protocol, 3), F(os, 4), F(os_version, 5),
              F(device_model, 6), F(browser, 7), F(browser_version, 8), F(address, 9), F(network, 10),
              F(other_sdks, 11), F(client_protocol, 12), F(capabilities, 13))
ZORV_DESCRIBE(ConnectionSettings, "ConnectionSettings", F(auto_subscribe, 1), F(adaptive_stream, 2))
ZORV_DESCRIBE(JoinRequest, "JoinRequest", F(client_info, 1), F(connection_settings, 2), F(metadata, 3),
              F(participant_attributes, 4), F(add_track_requests, 5), F(publisher_offer, 6), F(reconnect, 7),
              F(reconnect_reason, 8), F(participant_sid, 9), F(sync_state, 10))
// The wrapped bytes may carry the publisher offer's SDP, ICE password included.
ZORV_DESCRIBE(WrappedJoinRequest, "WrappedJoinRequest", F(compression, 1), F(join_request, 2, wire::kRedacted))

}  // namespace livekit_protocol
