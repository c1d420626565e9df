// The three session-secret commands through the dispatcher, against a real gnome-keyring.
#include "secrets/session_secrets.h"

#include <gtest/gtest.h>

#include "keyring_session.h"
#include "support/answer_slot.h"
#include "zorv_platform/credentials.h"

namespace zorv_lib::secrets {
namespace {

using zorv_desktop::Answer;
using commands::Json;

// Drives the session-secret commands from argument checks down to a running gnome-keyring and
// back. A global environment keeps one keyring for all tests, while the fixture gives each test
// its own dispatcher and its own list of store-unavailable reports. Stored entries therefore
// outlast a test, which is why the tests use different user IDs.
class Keyring : public ::testing::Environment {
 public:
  void SetUp() override {
    session = std::make_unique<zorv_platform::credentials::testing::KeyringSession>(true);
    ASSERT_TRUE(session->ready()) << "gnome-keyring did not start";
  }
  void TearDown() override { session.reset(); }
  std::unique_ptr<zorv_platform::credentials::testing::KeyringSession> session;
};
[[maybe_unused]] auto* const keyring = ::testing::AddGlobalTestEnvironment(new Keyring);

class SessionSecrets : public ::testing::Test {
 protected:
  SessionSecrets() {
    register_commands(dispatcher_, "app.zorv.client", [this](const std::string& e) { unavailable_.push_back(e); });
  }
  // Turns a command into a plain call: it invokes, waits up to 30 seconds and returns the answer.
  // With no answer the test is marked failed, and the error "unanswered" is returned so that the
  // caller can still read a result.
  Answer call(std::string name, Json args) {
    zorv_test::AnswerSlot slot;
    EXPECT_TRUE(dispatcher_.invoke({.command = name, .args = std::move(args)}, slot.responder(name)));
    auto answer = slot.wait(std::chrono::seconds(30));
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Answer::of_error("unanswered"));
  }
  // The placeholder keeps a success from matching an expected error text.
  static std::string error_of(const Answer& a) { return a.kind == Answer::Kind::Error ? a.error : "(no error)"; }

  commands::Dispatcher dispatcher_{[](std::function<void()> task) { task(); }};
  std::vector<std::string> unavailable_;
};

TEST_F(SessionSecrets, SetGetDelete) {
  // The secret is JSON text with a non-ASCII letter and a null in it; it has to come back as the
  // same string, not as a parsed object.
  const std::string secret = R"({"accessToken":"syt_ä","refreshToken":null,"passphrase":"p"})";
  EXPECT_EQ(call("session_secret_get", {{"userId", "@ann:example.org"}}).value, nullptr);
  EXPECT_EQ(call("session_secret_set", {{"userId", "@ann:example.org"}, {"secret", secret}}).kind, Answer::Kind::Value);
  auto got = call("session_secret_get", {{"userId", "@ann:example.org"}});
  ASSERT_EQ(got.kind, Answer::Kind::Value);
  EXPECT_EQ(got.value, secret);
  EXPECT_EQ(call("session_secret_delete", {{"userId", "@ann:example.org"}}).kind, Answer::Kind::Value);
  EXPECT_EQ(call("session_secret_delete", {{"userId", "@ann:example.org"}}).kind, Answer::Kind::Value)
      << "deleting what is not there succeeds";
  EXPECT_EQ(call("session_secret_get", {{"userId", "@ann:example.org"}}).value, nullptr);
  EXPECT_TRUE(unavailable_.empty());
}

TEST_F(SessionSecrets, UserIdAndSecretLimits) {
  // Both values sit exactly on their limits and must be stored whole; the 2561st character is what
  // gets the next store refused.
  const std::string longest(kLargestUserId, 'u');
  EXPECT_EQ(call("session_secret_set", {{"userId", longest}, {"secret", std::string(2560, 's')}}).kind,
            Answer::Kind::Value);
  EXPECT_EQ(call("session_secret_get", {{"userId", longest}}).value, std::string(2560, 's'));
  EXPECT_EQ(error_of(call("session_secret_set", {{"userId", longest}, {"secret", std::string(2561, 's')}})),
            "Attribute 'secret' is longer than platform limit of 2560 chars");
  // The lengths just outside the accepted range, 0 and one above the largest, must be refused by
  // all three commands.
  for (const std::string& bad : {std::string(), std::string(kLargestUserId + 1, 'u')}) {
    EXPECT_EQ(error_of(call("session_secret_get", {{"userId", bad}})), "Not a user ID");
    EXPECT_EQ(error_of(call("session_secret_set", {{"userId", bad}, {"secret", "s"}})), "Not a user ID");
    EXPECT_EQ(error_of(call("session_secret_delete", {{"userId", bad}})), "Not a user ID");
  }
}

TEST_F(SessionSecrets, StoredBytesThatAreNotTextAreRefused) {
  // Writes below the commands, which only take text. The service name has to equal the one given
  // to register_commands, or the get would look for another entry.
  auto entry = zorv_platform::credentials::make_entry("app.zorv.client", "@utf16:example.org");
  // 0xff never occurs in valid UTF-8, so these bytes cannot be returned to the page as a string.
  const std::vector<std::uint8_t> utf16 = {'a', 0, 0xff, 0xd8};  // as another program might store it
  ASSERT_TRUE(zorv_platform::credentials::write_secret(entry, utf16));
  EXPECT_EQ(error_of(call("session_secret_get", {{"userId", "@utf16:example.org"}})), "The entry is not text");
}

}  // namespace
}  // namespace zorv_lib::secrets
