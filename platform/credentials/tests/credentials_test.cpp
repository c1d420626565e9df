// The credential store against a real gnome-keyring on a private session bus.
#include "zorv_platform/credentials.h"

#include <gtest/gtest.h>

#include <memory>

#include "keyring_session.h"

namespace zorv_platform::credentials {
namespace {

using Bytes = std::vector<std::uint8_t>;
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One session serves the whole test program, so what a test stores is still there for the next;
// the tests keep apart by using different account names.
class Keyring : public ::testing::Environment {
 public:
  void SetUp() override {
    session = std::make_unique<testing::KeyringSession>(true);
    ASSERT_TRUE(session->ready()) << "gnome-keyring did not start";
  }
  void TearDown() override { session.reset(); }
  std::unique_ptr<testing::KeyringSession> session;
};
// GoogleTest takes ownership of the environment and calls SetUp() before the first test, so it has
// to be registered before the tests run, here while statics are initialised.
[[maybe_unused]] auto* const keyring = ::testing::AddGlobalTestEnvironment(new Keyring);

constexpr std::string_view kService = "app.zorv.client";

TEST(Credentials, EntryNames) {
  auto entry = make_entry(kService, "@ann:example.org");
  EXPECT_EQ(entry.target, "@ann:example.org.app.zorv.client");
  EXPECT_EQ(entry.user, "@ann:example.org");
  EXPECT_LE(entry.comment.size(), 256u);
}

TEST(Credentials, WriteReadReplaceDelete) {
  auto entry = make_entry(kService, "@bob:example.org");
  // A missing entry is a success holding nullopt, not an error: value() would throw on an error.
  EXPECT_EQ(read_secret(entry).value(), std::nullopt) << "nothing stored yet";
  ASSERT_TRUE(write_secret(entry, bytes("{\"accessToken\":\"a\"}")).has_value());
  EXPECT_EQ(read_secret(entry).value(), bytes("{\"accessToken\":\"a\"}"));
  ASSERT_TRUE(write_secret(entry, bytes("second")).has_value());
  EXPECT_EQ(read_secret(entry).value(), bytes("second")) << "a second write replaces the first";
  EXPECT_EQ(delete_secret(entry).value(), true);
  // Deleting what is already gone answers false rather than failing.
  EXPECT_EQ(delete_secret(entry).value(), false);
  EXPECT_EQ(read_secret(entry).value(), std::nullopt);
}

// The target begins with the whole user text, server included, so the two differ although both
// start with "@carl".
TEST(Credentials, SameLocalPartOnTwoServersAreTwoEntries) {
  auto one = make_entry(kService, "@carl:one.example");
  auto two = make_entry(kService, "@carl:two.example");
  ASSERT_TRUE(write_secret(one, bytes("1")).has_value());
  ASSERT_TRUE(write_secret(two, bytes("2")).has_value());
  EXPECT_EQ(read_secret(one).value(), bytes("1"));
  EXPECT_EQ(read_secret(two).value(), bytes("2"));
}

TEST(Credentials, SecretBytesAndLimit) {
  auto entry = make_entry(kService, "@dora:example.org");
  // 0xff and 0xfe cannot occur in UTF-8 and 0x00 ends a C string, so a store that handled the
  // secret as text would fail here.
  Bytes binary = {0xff, 0x00, 0xfe, 'x', 0xc3, 0xa4};
  ASSERT_TRUE(write_secret(entry, binary).has_value());
  EXPECT_EQ(read_secret(entry).value(), binary) << "bytes come back as they went in";
  Bytes largest(kLargestSecret, 'k');
  ASSERT_TRUE(write_secret(entry, largest).has_value());
  EXPECT_EQ(read_secret(entry).value(), largest);
  // One byte past the limit; the largest accepted size was written just above.
  auto too_long = write_secret(entry, Bytes(kLargestSecret + 1, 'k'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, ErrorKind::TooLong);
  EXPECT_EQ(too_long.error().text, "Attribute 'secret' is longer than platform limit of 2560 chars");
  EXPECT_EQ(read_secret(entry).value(), largest) << "a refused write leaves the stored secret";
}

}  // namespace
}  // namespace zorv_platform::credentials
