// The credential store when the session has no Secret Service: every call says so.
#include "zorv_platform/credentials.h"

#include <gtest/gtest.h>

#include <memory>

#include "keyring_session.h"

namespace zorv_platform::credentials {
namespace {

// Keeps the test session up from before the first test until after the last. The session is held
// by pointer so that it starts in `SetUp`, where a failure can be reported, and not while globals
// are initialised.
class BusWithoutKeyring : public ::testing::Environment {
 public:
  void SetUp() override {
    session = std::make_unique<testing::KeyringSession>(false);
    ASSERT_TRUE(session->ready());
  }
  void TearDown() override { session.reset(); }
  std::unique_ptr<testing::KeyringSession> session;
};
// Registers the environment before main runs. GoogleTest takes ownership of it, so it is not
// deleted here.
[[maybe_unused]] auto* const bus = ::testing::AddGlobalTestEnvironment(new BusWithoutKeyring);

// A missing store must not look like a missing entry: reading may not return an empty optional,
// nor deleting false.
TEST(CredentialsWithoutStore, EveryCallFailsWithNoAccess) {
  auto entry = make_entry("app.zorv.client", "@ann:example.org");
  auto read = read_secret(entry);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::NoStorageAccess);
  EXPECT_TRUE(read.error().text.starts_with("Couldn't access platform secure storage: ")) << read.error().text;
  std::vector<std::uint8_t> secret = {'s'};
  auto written = write_secret(entry, secret);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::NoStorageAccess);
  auto deleted = delete_secret(entry);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind, ErrorKind::NoStorageAccess);
}

}  // namespace
}  // namespace zorv_platform::credentials
