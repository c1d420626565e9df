#pragma once
// Who is joining and how: the access token's room and identity claims, and the join query
// of either path version (resume flag, participant sid, the publisher's first offer).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/livekit_protocol.h"

namespace livekit_test::room {

struct TokenClaims {
  std::string room;
  std::string identity;
  std::string name;
};

// An unsigned JWT-shaped token ("<header>.<claims>.<signature>", URL-safe Base64) carrying
// "sub", "name" and "video": {"room", "roomJoin"}. The test server checks the claims only.
// `id`, when given, goes into "jti", so that tokens for the same claims differ.
std::string make_test_token(const std::string& room, const std::string& identity, const std::string& name = {},
                            const std::string& id = {});
std::expected<TokenClaims, std::string> read_token_claims(std::string_view token);
// The token of an "Authorization: Bearer <token>" value.
std::optional<std::string> bearer_token(std::string_view header_value);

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
