// The wait between reconnection attempts: a delay that doubles per attempt up to its cap, and a
// random part of it taken from the wall clock's sub-second nanoseconds.
#include <gtest/gtest.h>

#include "rtc_engine/reconnect_backoff.h"

namespace livekit::rtc_engine {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(ReconnectBackoff, TheDelayDoublesPerAttemptUpToTheCap) {
  struct Case {
    uint32_t attempt;
    BackoffOptions options;
    ms delay;
  };
  const Case cases[] = {
      {0, {}, 300ms},                           // before the first attempt: the base
      {1, {}, 300ms},     {2, {}, 600ms},     {3, {}, 1200ms},  {5, {}, 4800ms},
      {6, {}, 7000ms},                          // 9600 ms: capped
      {40, {}, 7000ms},   {64, {}, 7000ms},   {65, {}, 7000ms}, {UINT32_MAX, {}, 7000ms},
      {64, {ms(3), ms(INT64_MAX)}, ms(INT64_MAX)},  // 3 x 2^63 would overflow: saturates at the cap
      {2, {0ms, 5ms}, 0ms},
      {1, {ms(-5), ms(-1)}, 0ms},               // nonsense settings wait nothing
      {3, {100ms, 50ms}, 50ms},                 // a cap below the base holds
  };
  for (const auto& c : cases)
    EXPECT_EQ(backoff_delay(c.attempt, c.options), c.delay)
        << "attempt " << c.attempt << " base " << c.options.base.count() << " cap " << c.options.cap.count();
}

TEST(ReconnectBackoff, TheSleepIsTheClocksNanosecondsWithinTheDelay) {
  using std::chrono::system_clock;
  auto at = [](int64_t seconds, int64_t nanos) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(seconds) +
                                                                                        std::chrono::nanoseconds(nanos)));
  };
  struct Case {
    ms delay;
    system_clock::time_point now;
    ms sleep;
  };
  const Case cases[] = {
      {300ms, at(1'700'000'000, 0), 0ms},
      {300ms, at(1'700'000'000, 250), 250ms},            // 250 ns mod 301
      {300ms, at(1'700'000'000, 301), 0ms},
      {300ms, at(1'700'000'000, 999'999'999), ms(999'999'999 % 301)},
      {0ms, at(1'700'000'000, 123'456'789), 0ms},        // no delay: no sleep
      {7000ms, at(1'700'000'005, 6'999), 6999ms},        // whole seconds play no part
      {300ms, at(-1, 500), 0ms},                         // before the epoch: none
  };
  for (const auto& c : cases) EXPECT_EQ(backoff_sleep(c.delay, c.now), c.sleep) << c.delay.count();
  // Whatever the clock says, the sleep stays within 0 and the delay.
  for (int64_t nanos = 0; nanos < 1'000'000'000; nanos += 7'919'993) {
    auto sleep = backoff_sleep(1200ms, at(1'700'000'000, nanos));
    EXPECT_GE(sleep, 0ms);
    EXPECT_LE(sleep, 1200ms);
  }
}

}  // namespace
}  // namespace livekit::rtc_engine
