#include <gtest/gtest.h>

#include "zorv_lib/config/version.h"

namespace zorv_lib::config {
namespace {

TEST(SemVer, ParsesValidVersions) {
  auto v = parse_semver("0.7.17");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 7u);
  EXPECT_EQ(v->patch, 17u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());
  auto full = parse_semver("1.2.3-rc.1+build.5");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(full->build, (std::vector<std::string>{"build", "5"}));
  EXPECT_EQ(full->to_string(), "1.2.3-rc.1+build.5");
}

TEST(SemVer, RefusesInvalidVersions) {
  for (const char* bad : {"", "0.7", "0.7.17.1", "00.7.17", "0.7.x", " 0.7.17", "0.7.17-", "0.7.17-01", "0.7.17+",
                          "0.7.17-a..b", "99999999999999999999.0.0"}) {
    auto v = parse_semver(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(v.error().starts_with("invalid version")) << v.error();
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Each is below the next, as semver.org's own example lists them.
  const char* rising[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                          "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(rising); ++i) {
    auto lower = parse_semver(rising[i]), higher = parse_semver(rising[i + 1]);
    ASSERT_TRUE(lower && higher);
    EXPECT_EQ(compare_precedence(*lower, *higher), std::strong_ordering::less) << rising[i] << " < " << rising[i + 1];
    EXPECT_EQ(compare_precedence(*higher, *lower), std::strong_ordering::greater) << rising[i + 1];
  }
  EXPECT_EQ(compare_precedence(*parse_semver("0.7.17+a"), *parse_semver("0.7.17+b")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace zorv_lib::config
