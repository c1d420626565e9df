/*
 * Checks that a plain read follows the environment at each call, while the once-per-process
 * functions keep the first answer until the cache is cleared.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "zorv_rt/env.h"

namespace {

TEST(Env, EachTimeAndOncePerProcess) {
  zorv_rt::env_cache_clear_for_testing();
  unsetenv("ZORV_TEST_SWITCH");
  EXPECT_EQ(zorv_rt::env_var("ZORV_TEST_SWITCH"), std::nullopt);
  EXPECT_FALSE(zorv_rt::env_present_once("ZORV_TEST_SWITCH"));
  setenv("ZORV_TEST_SWITCH", "", 1);
  EXPECT_EQ(zorv_rt::env_var("ZORV_TEST_SWITCH"), "");
  EXPECT_FALSE(zorv_rt::env_present_once("ZORV_TEST_SWITCH"));  // the first answer sticks

  setenv("ZORV_TEST_OTHER", "", 1);
  EXPECT_TRUE(zorv_rt::env_present_once("ZORV_TEST_OTHER"));  // present with the empty value
  setenv("ZORV_TEST_OTHER", "off", 1);
  // The earlier presence check already stored the empty value, so this comparison sees "" and not
  // "off".
  EXPECT_FALSE(zorv_rt::env_equals_once("ZORV_TEST_OTHER", "off"));
  zorv_rt::env_cache_clear_for_testing();
  EXPECT_TRUE(zorv_rt::env_equals_once("ZORV_TEST_OTHER", "off"));
}

}  // namespace
