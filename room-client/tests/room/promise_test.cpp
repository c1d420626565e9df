/*
 * Checks that a promise takes the first value given, refuses a second, and hands the first to
 * polling and awaiting readers alike.
 */
#include "utils/promise.h"

#include <gtest/gtest.h>

#include "zorv_rt/runtime.h"

namespace livekit::utils {
namespace {

TEST(Promise, FirstResolveWinsAndWaitersSeeIt) {
  zorv_rt::Runtime rt;
  Promise<std::string> p;
  EXPECT_FALSE(p.try_result());
  EXPECT_TRUE(p.resolve("RM_first"));
  EXPECT_FALSE(p.resolve("RM_second"));
  EXPECT_EQ(p.try_result(), "RM_first");
  EXPECT_EQ(rt.block_on(p.result()), "RM_first");
}

}  // namespace
}  // namespace livekit::utils
