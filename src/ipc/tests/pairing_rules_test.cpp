/*
 * Pins the rules that pairing input, the pairing rate and the generated tokens must meet, mostly
 * by probing a limit from both sides. The tests call the functions directly, with no server or
 * socket, and the limiter test passes its own time points, so nothing here has to wait.
 */
#include "ipc/pairing.h"

#include <gtest/gtest.h>

#include "ipc/tokens.h"

namespace zorv_lib::ipc {
namespace {

// The size is rounded down to whole groups of four characters: 49,152 less the 22 of the prefix
// leaves 49,130, which gives 12,282 groups, 36,846 bytes and a result of 49,150. A byte count
// divisible by three needs no padding.
std::string png_icon(std::size_t total) {
  // A PNG signature and padding bytes, encoded so the address is exactly `total` bytes.
  std::string prefix = "data:image/png;base64,";
  std::size_t encoded = total - prefix.size();
  std::vector<std::uint8_t> bytes = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  bytes.resize(encoded / 4 * 3, 0);
  auto text = base64url_unpadded(bytes);
  for (auto& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return prefix + text;
}

TEST(PairingRules, Names) {
  EXPECT_EQ(sanitize_app_name("  Stream Deck  "), "Stream Deck");
  EXPECT_EQ(sanitize_app_name(std::string(48, 'x')), std::string(48, 'x'));
  EXPECT_EQ(sanitize_app_name(std::string(49, 'x')), std::nullopt);
  // The zero-width space is removed before counting, so 48 visible characters still pass.
  EXPECT_EQ(sanitize_app_name(std::string(48, 'x') + "\u200B"), std::string(48, 'x'));
  EXPECT_EQ(sanitize_app_name("\u00e9" + std::string(47, 'x')), "\u00e9" + std::string(47, 'x'));  // characters, not bytes
  EXPECT_EQ(sanitize_app_name("   "), std::nullopt);
  EXPECT_EQ(sanitize_app_name("\u202E\u200F\x01"), std::nullopt);
  EXPECT_EQ(sanitize_app_name("ev\u202Eil"), "evil");
  EXPECT_EQ(sanitize_app_name("\u3000Deck\u00a0"), "Deck");
}

TEST(PairingRules, Icons) {
  // The largest canonical base64 that fits the 49,152-byte limit, and one quantum more.
  ASSERT_EQ(png_icon(49'152).size(), 49'150u);
  EXPECT_TRUE(check_icon(png_icon(49'152)));
  EXPECT_FALSE(check_icon(png_icon(49'152) + "AAAA"));
  EXPECT_FALSE(check_icon("data:image/png;base64,"));
  EXPECT_TRUE(check_icon("data:image/png;base64,iVBORw0KGgo="));
  EXPECT_FALSE(check_icon("data:image/png;base64,iVBORw0KGgo"));   // padding missing
  // The letter o stands for 40, with its two low bits clear; p is 41, which sets a bit that no
  // decoded byte holds.
  EXPECT_FALSE(check_icon("data:image/png;base64,iVBORw0KGgp="));  // stray bits
  EXPECT_FALSE(check_icon("data:image/png;base64,iVBORw0K Ggo="));
  EXPECT_FALSE(check_icon("data:image/png;base64,/9j/4AAQSkZJRgABAQ=="));  // a JPEG
  EXPECT_FALSE(check_icon("data:image/jpeg;base64,iVBORw0KGgo="));
}

TEST(PairingRules, Scopes) {
  Json asked = Json::array({"voice.join", "voice.read", "voice.join", "admin", 3});
  // The result has its own order rather than the request's, names a scope once and passes over
  // unknown names and non-strings.
  EXPECT_EQ(parse_scopes(asked), (std::vector<std::string>{"voice.read", "voice.join"}));
  EXPECT_TRUE(parse_scopes(Json("voice.read")).empty());
  EXPECT_TRUE(parse_scopes(Json()).empty());
}

TEST(PairingRules, RateLimitIsThreeAMinute) {
  PairLimiter limiter;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(pair_rate_limit(limiter, t0));
  EXPECT_TRUE(pair_rate_limit(limiter, t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(pair_rate_limit(limiter, t0 + std::chrono::seconds(2)));
  EXPECT_FALSE(pair_rate_limit(limiter, t0 + std::chrono::seconds(59)));
  // The call at t0 has just left the minute, which frees one place; the refused call at 59 seconds
  // took none, or this one would fail.
  EXPECT_TRUE(pair_rate_limit(limiter, t0 + std::chrono::seconds(60)));
  EXPECT_FALSE(pair_rate_limit(limiter, t0 + std::chrono::seconds(60)));
}

TEST(Tokens, FormAndHash) {
  auto a = make_token();
  auto b = make_token();
  // Five characters of prefix and 43 for 32 random bytes.
  EXPECT_EQ(a.size(), 48u);
  EXPECT_TRUE(a.starts_with("zorv_"));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("zorv_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos);
  EXPECT_EQ(make_client_id().size(), 16u);
  EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(hashes_equal(token_hash(a), token_hash(a)));
  EXPECT_FALSE(hashes_equal(token_hash(a), token_hash(b)));
  EXPECT_FALSE(hashes_equal("", token_hash(a)));
}

}  // namespace
}  // namespace zorv_lib::ipc
