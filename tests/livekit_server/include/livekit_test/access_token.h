#pragma once
// Room tokens as a LiveKit server reads them: a JWT signed with HS256 by the holder of an API
// key's secret, whose "iss" names the key. The media server refuses every other token (unsigned,
// signed with another secret or another algorithm, outside its time, without a room grant).
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace livekit_test {

struct ApiCredentials {
  std::string key;
  std::string secret;
};

// The pair in-process test servers use unless their options name another; the standalone
// program takes its pair from its command line.
ApiCredentials test_credentials();

struct TokenGrant {
  std::string room;
  std::string identity;
  std::string name;
  std::string id;  // "jti", so that tokens for the same grant differ
  bool room_join = true;
  // Valid from `not_before` (default: now) for `lifetime` after that.
  std::chrono::system_clock::time_point not_before{};
  std::chrono::seconds lifetime{std::chrono::hours(6)};
};

std::string sign_access_token(const TokenGrant& grant, const ApiCredentials& credentials);

struct VerifiedToken {
  std::string room;
  std::string identity;
  std::string name;
};

// The grant of a token signed with `credentials`, or why it is refused.
std::expected<VerifiedToken, std::string> verify_access_token(
    std::string_view token, const ApiCredentials& credentials,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace livekit_test
