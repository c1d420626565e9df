/*
 * Makes and checks the test server's JWT access tokens, signed with HS256. Signing turns a grant
 * into header and claims JSON, encodes both as unpadded base64url, joins them with a dot and
 * appends an HMAC over that text. Verification takes the same path backwards, recomputing the HMAC
 * over the received text, and then checks times and grants. Its first failed check decides the
 * error message, so the order of the checks is part of the behavior.
 */
#include "livekit_test/access_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "client/join_request.h"

namespace livekit_test {

namespace {

namespace sc = livekit::signal_client;
using Clock = std::chrono::system_clock;

// A server accepts tokens whose times are a little off its own clock.
constexpr std::chrono::seconds kLeeway{60};

std::string unpadded_base64url(std::string_view data) {
  std::string s = sc::base64url_encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Accepts text with or without its padding: 43 characters get one '=' to reach 44, while 44 stay
// as they are.
std::optional<std::string> base64url_any_padding(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  return sc::base64url_decode(padded);
}

// The MAC is raw bytes and may hold zeros, so the result is built from pointer and length, 32
// bytes for SHA-256.
std::string hs256(std::string_view secret, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &length);
  return std::string(reinterpret_cast<const char*>(mac), length);
}

// Gives nullopt for bad base64, bad JSON and JSON that is not an object, so callers can look up
// keys without a type check.
std::optional<nlohmann::json> json_part(std::string_view part) {
  auto bytes = base64url_any_padding(part);
  if (!bytes) return std::nullopt;
  auto value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A missing key and a value of another type both give an empty string, which callers treat as
// absent.
std::string text_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> seconds_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<int64_t>();
}

int64_t unix_seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

ApiCredentials test_credentials() { return {"zorv-test-key", "zorv-test-secret-of-at-least-32-bytes"}; }

std::string sign_access_token(const TokenGrant& grant, const ApiCredentials& credentials) {
  // A default-constructed not_before means the token is valid from now; the lifetime counts from
  // that same start.
  const auto from = grant.not_before == Clock::time_point{} ? Clock::now() : grant.not_before;
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::json claims = {{"iss", credentials.key},
                           {"sub", grant.identity},
                           {"nbf", unix_seconds(from)},
                           {"exp", unix_seconds(from + grant.lifetime)},
                           {"video", {{"room", grant.room}, {"roomJoin", grant.room_join}}}};
  if (!grant.name.empty()) claims["name"] = grant.name;
  if (!grant.id.empty()) claims["jti"] = grant.id;
  // The signature covers the encoded text, not the JSON, so the verifier never has to reproduce
  // this serialization.
  std::string signed_part = unpadded_base64url(header.dump()) + "." + unpadded_base64url(claims.dump());
  return signed_part + "." + unpadded_base64url(hs256(credentials.secret, signed_part));
}

std::expected<VerifiedToken, std::string> verify_access_token(std::string_view token, const ApiCredentials& credentials,
                                                              Clock::time_point now) {
  auto fail = [](const char* why) { return std::unexpected(std::string(why)); };
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required. For "a.b.c" first is 1 and second is 3, so the claims are the
  // one character at 2.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return fail("token is not a JWT");
  auto header = json_part(token.substr(0, first));
  auto claims = json_part(token.substr(first + 1, second - first - 1));
  if (!header || !claims) return fail("token is not a JWT");
  if (text_of(*header, "alg") != "HS256") return fail("token is not signed with HS256");
  if (text_of(*claims, "iss") != credentials.key) return fail("token is signed with an unknown API key");
  auto signature = base64url_any_padding(token.substr(second + 1));
  const std::string expected = hs256(credentials.secret, token.substr(0, second));
  // The sizes must match first, because CRYPTO_memcmp reads expected.size() bytes from both
  // buffers.
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return fail("token signature is invalid");
  const int64_t at = unix_seconds(now);
  auto exp = seconds_of(*claims, "exp");
  // exp is mandatory. With exp 1000 and 60 seconds of leeway, 1060 still passes and 1061 fails.
  if (!exp || *exp + kLeeway.count() < at) return fail("token has expired");
  // nbf is optional. With nbf 1000 the token is accepted from 940 on.
  if (auto nbf = seconds_of(*claims, "nbf"); nbf && *nbf - kLeeway.count() > at) return fail("token is not valid yet");
  VerifiedToken out{.room = {}, .identity = text_of(*claims, "sub"), .name = text_of(*claims, "name")};
  auto video = claims->find("video");
  if (video != claims->end() && video->is_object()) {
    out.room = text_of(*video, "room");
    auto join = video->find("roomJoin");
    // A video grant must say roomJoin true. Without a video object the room stays empty, and the
    // last check refuses the token.
    if (join == video->end() || !join->is_boolean() || !join->get<bool>()) return fail("token grants no room join");
  }
  if (out.identity.empty()) return fail("token has no identity");
  if (out.room.empty()) return fail("token grants no room");
  return out;
}

}  // namespace livekit_test
