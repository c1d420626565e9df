#include "zorv_test/eventually.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Eventually, AsksUntilTheConditionHolds) {
  int asked = 0;
  EXPECT_TRUE(zorv_test::eventually([&] { return ++asked == 3; }, 20s, 1ms));
  EXPECT_EQ(asked, 3);
}

// A pause longer than the limit ends at the limit, and the condition is asked once more there:
// a state reached meanwhile counts, one never reached fails without waiting out the pause.
TEST(Eventually, TheLimitIsADeadlineWithALastLookAtIt) {
  struct Case {
    const char* name;
    int holds_at;  // the ask at which the condition first holds
    bool held;
  };
  for (const Case& c : {Case{"reached during the pause", 2, true}, Case{"never reached", 3, false}}) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zorv_test::eventually([&] { return ++asked >= c.holds_at; }, 20ms, 1h), c.held);
    EXPECT_EQ(asked, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  }
}

TEST(Eventually, AZeroLimitAsksOnce) {
  int asked = 0;
  EXPECT_FALSE(zorv_test::eventually([&] { return ++asked > 1; }, 0ms));
  EXPECT_EQ(asked, 1);
}

}  // namespace
