#pragma once
// Who is joining and how: where the room token is, and the join query
// of either path version (resume flag, participant sid, the publisher's first offer).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/livekit_protocol.h"

namespace livekit_test::room {

// The token of an "Authorization: Bearer <token>" value.
std::optional<std::string> bearer_token(std::string_view header_value);
// The room token of a signaling request: the bearer token, else the "access_token" query
// parameter (as browsers, which cannot set headers on a WebSocket, send it).
std::optional<std::string> request_token(std::string_view authorization, std::string_view query);

struct JoinQuery {
  bool single_peer_connection = false;  // path "/rtc/v1"
  bool reconnect = false;
  std::string participant_sid;
  bool auto_subscribe = true;
  std::optional<livekit_protocol::SessionDescription> publisher_offer;
  // What the client reads, told to the others in its participant record.
  std::int32_t client_protocol = 0;
  std::vector<livekit_protocol::ClientCapability> capabilities;
};

std::expected<JoinQuery, std::string> read_join_query(std::string_view path, std::string_view query);

}  // namespace livekit_test::room
