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

}  // namespace
}  // namespace zorv_lib::config
