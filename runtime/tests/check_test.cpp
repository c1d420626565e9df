/*
 * Checks that a broken check or a panic ends the process with a message naming the thread and the
 * reason, and that a true check passes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "zorv_rt/check.h"

namespace {

TEST(CheckDeathTest, BrokenInvariantAbortsWithTheMessage) {
  // This style runs the test binary anew for each death check instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int x = 1;
  ZORV_CHECK(x == 1, "never shown");
  EXPECT_DEATH(ZORV_CHECK(x == 2, "the audio thread could not be started"),
               "thread 'main' panicked at .*check_test.cpp:[0-9]+:[0-9]+:\nthe audio thread could not be started");
  EXPECT_DEATH(
      {
        std::thread t([] {
          pthread_setname_np(pthread_self(), "zorv-audio");
          ZORV_PANIC("boom");
        });
        t.join();
      },
      "thread 'zorv-audio' panicked at .*\nboom");
}

}  // namespace
