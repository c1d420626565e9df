// The session-secret commands with no Secret Service on the bus: the page gets the error and
// is told once per failure through the store-unavailable report.
#include "secrets/session_secrets.h"

#include <gtest/gtest.h>

#include "keyring_session.h"
#include "support/answer_slot.h"

namespace zorv_lib::secrets {
namespace {

using zorv_desktop::Answer;

// Runs the get, set and delete commands on a bus started without a keyring and expects an error
// answer and one report from each. A global environment holds the bus session for the whole run.
// The dispatcher runs each task at once on the calling thread, and an answer slot waits up to 30
// seconds for the reply.
class BusWithoutKeyring : public ::testing::Environment {
 public:
  void SetUp() override {
    session = std::make_unique<zorv_platform::credentials::testing::KeyringSession>(false);
    ASSERT_TRUE(session->ready());
  }
  void TearDown() override { session.reset(); }
  std::unique_ptr<zorv_platform::credentials::testing::KeyringSession> session;
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here frees it.
[[maybe_unused]] auto* const bus = ::testing::AddGlobalTestEnvironment(new BusWithoutKeyring);

TEST(SessionSecretsWithoutStore, PageGetsTheErrorAndIsTold) {
  std::mutex mu;
  std::vector<std::string> told;  // guarded by mu
  commands::Dispatcher dispatcher([](std::function<void()> task) { task(); });
  register_commands(dispatcher, "app.zorv.client", [&](const std::string& e) {
    std::lock_guard lock(mu);
    told.push_back(e);
  });
  for (std::string name : {"session_secret_get", "session_secret_set", "session_secret_delete"}) {
    zorv_test::AnswerSlot slot;
    dispatcher.invoke({.command = name, .args = {{"userId", "@ann:example.org"}, {"secret", "s"}}}, slot.responder(name));
    auto answer = slot.wait(std::chrono::seconds(30));
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_EQ(answer->kind, Answer::Kind::Error) << name;
    EXPECT_TRUE(answer->error.starts_with("Couldn't access platform secure storage: ")) << answer->error;
  }
  std::lock_guard lock(mu);
  // Three failed commands with one report each make 3; a command reporting twice, or not at all,
  // changes the sum.
  EXPECT_EQ(told.size(), 3u);
}

}  // namespace
}  // namespace zorv_lib::secrets
