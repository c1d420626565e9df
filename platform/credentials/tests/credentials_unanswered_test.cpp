// The credential store when the secret service never answers a store (its prompt waits for no
// one): the call fails at its limit, the prompt is dismissed, and the service's other answers
// still come.
#include "zorv_platform/credentials.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "keyring_session.h"
#include "zorv_test/eventually.h"

namespace zorv_platform::credentials {
namespace {

using namespace std::chrono_literals;

class UnansweringService : public ::testing::Environment {
 public:
  void SetUp() override {
    session = std::make_unique<testing::KeyringSession>(
        zorv_platform::credentials::testing::ServiceProgram{ZORV_SECRET_SERVICE_STANDIN});
    ASSERT_TRUE(session->ready()) << "the stand-in secret service did not start";
  }
  void TearDown() override { session.reset(); }
  std::unique_ptr<testing::KeyringSession> session;
};
auto* const service = static_cast<UnansweringService*>(::testing::AddGlobalTestEnvironment(new UnansweringService));

using zorv_test::eventually;

TEST(CredentialsUnanswered, AStoreFailsAtItsLimitAndTheServiceStillAnswersTheRest) {
  auto entry = make_entry("app.zorv.client", "@ann:example.org");
  std::vector<std::uint8_t> secret = {'s', 'e', 'c', 'r', 'e', 't'};
  // Long enough for the call to reach the store even on a loaded machine.
  auto written = write_secret(entry, secret, 2500ms);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::NoStorageAccess);
  EXPECT_EQ(written.error().text, "Couldn't access platform secure storage: the secret service did not answer within 2500 ms");
  EXPECT_EQ(service->session->service_said("store held"), 1);
  // The prompt it waited behind does not stay on the desktop once the caller gave up.
  EXPECT_TRUE(eventually([] { return service->session->service_said("prompt dismissed") == 1; }));

  auto read = read_secret(entry, 10s);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, std::nullopt);
  auto deleted = delete_secret(entry, 10s);
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_FALSE(*deleted);
}

}  // namespace
}  // namespace zorv_platform::credentials
