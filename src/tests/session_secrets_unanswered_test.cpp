// The session-secret commands when the system's store never answers a store: the command's
// thread is not held by the wait, and the page gets the store's failure at the limit.
#include "secrets/session_secrets.h"

#include <gtest/gtest.h>

#include <chrono>

#include "keyring_session.h"
#include "support/answer_slot.h"

namespace zorv_lib::secrets {
namespace {

using namespace std::chrono_literals;
using zorv_desktop::Answer;

class UnansweringService : public ::testing::Environment {
 public:
  void SetUp() override {
    session = std::make_unique<zorv_platform::credentials::testing::KeyringSession>(
        zorv_platform::credentials::testing::ServiceProgram{ZORV_SECRET_SERVICE_STANDIN});
    ASSERT_TRUE(session->ready()) << "the stand-in secret service did not start";
  }
  void TearDown() override { session.reset(); }
  std::unique_ptr<zorv_platform::credentials::testing::KeyringSession> session;
};
[[maybe_unused]] auto* const service = ::testing::AddGlobalTestEnvironment(new UnansweringService);

TEST(SessionSecretsUnanswered, AStoreThatIsNeverAnsweredFailsAtTheLimitWithoutHoldingTheCallersThread) {
  std::mutex mu;
  std::vector<std::string> told;  // guarded by mu
  // The body runs on the thread that invokes, as it would on a runtime worker: with the store
  // never answering, a body that waited for it would never give that thread back.
  commands::Dispatcher dispatcher([](std::function<void()> task) { task(); });
  register_commands(
      dispatcher, "app.zorv.client",
      [&](const std::string& e) {
        std::lock_guard lock(mu);
        told.push_back(e);
      },
      500ms);
  zorv_test::AnswerSlot slot;
  ASSERT_TRUE(dispatcher.invoke(
      {.command = "session_secret_set", .args = {{"userId", "@ann:example.org"}, {"secret", "s"}}},
      slot.responder("session_secret_set")));
  auto answer = slot.wait(30s);
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->kind, Answer::Kind::Error);
  const std::string failure = "Couldn't access platform secure storage: the secret service did not answer within 500 ms";
  EXPECT_EQ(answer->error, failure);
  std::lock_guard lock(mu);
  EXPECT_EQ(told, std::vector<std::string>{failure}) << "the page is told the store cannot be used";
}

}  // namespace
}  // namespace zorv_lib::secrets
