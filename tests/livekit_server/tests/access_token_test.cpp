// Room tokens: the server admits what a real LiveKit server admits and refuses the rest.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/join_request.h"
#include "livekit_test/access_token.h"
#include "server_fixture.h"

namespace media_server_test {
namespace {

using livekit_test::ApiCredentials;
using livekit_test::TokenGrant;
using namespace std::chrono_literals;

// The failing cases below change either the key or the secret of this pair, not both, so each has
// a single reason to be refused.
const ApiCredentials kOurs{"key-a", "secret-a-secret-a-secret-a-secret"};

// Builds header and claims by hand and ends with a dot, leaving the signature part empty. The
// expiry lies in 2096, so a refusal cannot come from the token's age.
std::string unsigned_token(const std::string& room, const std::string& identity) {
  auto part = [](const nlohmann::json& j) {
    // JWT parts are base64url without padding, so any trailing '=' is removed.
    auto s = livekit::signal_client::base64url_encode(j.dump());
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
  };
  return part({{"alg", "none"}, {"typ", "JWT"}}) + "." +
         part({{"iss", kOurs.key}, {"sub", identity}, {"exp", 4'000'000'000},
               {"video", {{"room", room}, {"roomJoin", true}}}}) +
         ".";
}

// The claims part of `token` replaced by one granting another room, the signature kept.
std::string with_other_room(const std::string& token) {
  // The secret "x" does not matter, since this token's signature is thrown away and just its
  // claims are used.
  auto other = livekit_test::sign_access_token({.room = "other", .identity = "alice"}, {kOurs.key, "x"});
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  auto o1 = other.find('.');
  auto o2 = other.find('.', o1 + 1);
  // The middle piece starts at the first dot and stops before the second. From "h.c.s" and "H.C.S"
  // this gives "h" + ".C" + ".s".
  return token.substr(0, first) + other.substr(o1, o2 - o1) + token.substr(second);
}

// Each case pairs a token with the exact refusal expected, so a token turned away for the wrong
// reason fails the test too. One `now` serves both for making the timed tokens and for verifying
// them, which keeps the result independent of how long the test runs.
TEST(AccessToken, OnlyTokensSignedWithTheKeysSecretAndInTimeAreAccepted) {
  const auto now = std::chrono::system_clock::now();
  const auto signed_right = livekit_test::sign_access_token({.room = "r", .identity = "alice", .name = "Alice"}, kOurs);
  struct Case {
    const char* what;
    std::string token;
    std::string refusal;  // empty: accepted
  };
  // The cut-off token keeps its last dot, so it still has three parts and is refused for its
  // signature, not its form. The expired one began two hours ago and lasted one, so it ended an
  // hour before `now`.
  const std::vector<Case> cases = {
      {"signed with the key's secret", signed_right, ""},
      {"unsigned (alg none)", unsigned_token("r", "alice"), "token is not signed with HS256"},
      {"signed with another secret", livekit_test::sign_access_token({.room = "r", .identity = "alice"}, {kOurs.key, "wrong"}),
       "token signature is invalid"},
      {"issued for another key", livekit_test::sign_access_token({.room = "r", .identity = "alice"}, {"key-b", kOurs.secret}),
       "token is signed with an unknown API key"},
      {"claims changed after signing", with_other_room(signed_right), "token signature is invalid"},
      {"signature cut off", signed_right.substr(0, signed_right.rfind('.') + 1), "token signature is invalid"},
      {"expired", livekit_test::sign_access_token({.room = "r", .identity = "alice", .not_before = now - 2h, .lifetime = 1h}, kOurs),
       "token has expired"},
      {"not valid yet", livekit_test::sign_access_token({.room = "r", .identity = "alice", .not_before = now + 1h}, kOurs),
       "token is not valid yet"},
      {"without the right to join", livekit_test::sign_access_token({.room = "r", .identity = "alice", .room_join = false}, kOurs),
       "token grants no room join"},
      {"without an identity", livekit_test::sign_access_token({.room = "r", .identity = ""}, kOurs), "token has no identity"},
      {"not a JWT", "not-a-token", "token is not a JWT"},
  };
  for (const auto& c : cases) {
    auto verified = livekit_test::verify_access_token(c.token, kOurs, now);
    if (c.refusal.empty()) {
      // ASSERT stops here on a refusal, before the lines below read a value that is not there.
      ASSERT_TRUE(verified) << c.what << ": " << verified.error();
      EXPECT_EQ(verified->room, "r");
      EXPECT_EQ(verified->identity, "alice");
      EXPECT_EQ(verified->name, "Alice");
    } else {
      ASSERT_FALSE(verified) << c.what;
      EXPECT_EQ(verified.error(), c.refusal) << c.what;
    }
  }
}

class SignedTokensTest : public ServerFixture {};

// The server itself: a join with a signed token goes in, unsigned and wrongly signed ones get 401.
TEST_F(SignedTokensTest, TheServerRefusesUnsignedAndWronglySignedTokens) {
  // Alice's join shows that the server is up and admits a valid token, so bob's failures below
  // come from his tokens.
  auto a = joined("alice");
  EXPECT_TRUE(server_.participant("r", "alice"));
  const auto credentials = livekit_test::test_credentials();
  for (const std::string& token :
       {unsigned_token("r", "bob"),
        livekit_test::sign_access_token({.room = "r", .identity = "bob"}, {credentials.key, "not-the-secret"})}) {
    // A new participant for each token, so no state or error text carries over from the attempt
    // before.
    TestParticipant p(rt_, factory_);
    EXPECT_FALSE(p.join(server_.url(), token));
    // A join can also fail because the connection broke; looking for the status code makes sure
    // the server refused it.
    EXPECT_NE(p.error.find("401"), std::string::npos) << p.error;
  }
  // Checked after both attempts: a refused join must not leave bob listed in the room.
  EXPECT_FALSE(server_.participant("r", "bob"));
}

}  // namespace
}  // namespace media_server_test
