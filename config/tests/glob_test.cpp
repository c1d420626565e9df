// Window label patterns match the whole label, case-sensitively.
#include <gtest/gtest.h>

#include "glob.h"

namespace zorv_lib::config {
namespace {

struct GlobCase {
  const char* pattern;
  const char* label;
  bool matches;
};

TEST(Glob, MatchesWholeLabels) {
  // "*" takes any run of characters, even none and even "/", so "opened-*" matches "opened-" but
  // not "opened", which lacks the hyphen. "?" takes exactly one. In "[]]" the first "]" is a
  // member of the class and the second one closes it.
  const std::vector<GlobCase> cases = {
      {"main", "main", true},          {"main", "Main", false},           {"main", "main2", false},
      {"main", "mai", false},          {"main", "", false},               {"opened-*", "opened-1", true},
      {"opened-*", "opened-", true},   {"opened-*", "opened", false},     {"opened-*", "xopened-1", false},
      {"*", "", true},                 {"*", "anything/at.all", true},    {"?ain", "main", true},
      {"?ain", "ain", false},          {"[mn]ain", "nain", true},         {"[!m]ain", "main", false},
      {"[!m]ain", "rain", true},       {"win-[0-9]", "win-7", true},      {"win-[0-9]", "win-x", false},
      {"a*b*c", "aXbYc", true},        {"a*b*c", "aXbY", false},          {"*.hidden", ".hidden", true},
      {"a/b", "a/b", true},            {"a*", "a/b", true},               {"[]]", "]", true}};
  for (const auto& c : cases) {
    auto g = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

// A class that is never closed and a range that runs backwards are errors at compile time, not
// patterns that match nothing.
TEST(Glob, RefusesBrokenClasses) {
  EXPECT_FALSE(GlobPattern::compile("main[abc"));
  EXPECT_FALSE(GlobPattern::compile("[z-a]"));
}

}  // namespace
}  // namespace zorv_lib::config
