#include <gtest/gtest.h>

#include "test_util.h"
#include "zorv_rt/interval.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/time.h"

namespace zorv_rt {
namespace {

using namespace std::chrono_literals;
using testing::small_runtime;

TEST(Time, FifteenSecondRuleOnTheTestClock) {
  auto clock = std::make_shared<ManualClock>();
  Runtime rt(small_runtime(clock));
  auto start = clock->now();
  auto h = rt.spawn([]() -> asio::awaitable<Instant> {
    co_await sleep(15s);
    co_return now();
  }());
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(14s);
  EXPECT_FALSE(h.is_finished());
  clock->advance(1s);
  EXPECT_EQ(h.join_blocking().value(), start + 15s);
}

TEST(Time, TimeoutOnTheTestClock) {
  auto clock = std::make_shared<ManualClock>();
  Runtime rt(small_runtime(clock));
  // The operation wins.
  auto fast = rt.block_on(timeout(10s, []() -> asio::awaitable<int> { co_return 5; }()));
  EXPECT_EQ(fast.value(), 5);
  // The limit wins; the operation is cancelled.
  auto h = rt.spawn(timeout(10s, []() -> asio::awaitable<int> {
    co_await sleep(1h);
    co_return 1;
  }()));
  ASSERT_TRUE(clock->wait_for_pending(2));
  clock->advance(10s);
  auto r = h.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(clock->pending(), 0u);
  auto v = rt.block_on(timeout(10s, sleep(0ms)));
  EXPECT_TRUE(v.has_value());
}

// First tick at once; a loop that fell behind gets the missed ticks at once, in order.
TEST(Time, IntervalTicksOnItsGridAndBurstsMissedTicks) {
  auto clock = std::make_shared<ManualClock>();
  Runtime rt(small_runtime(clock));
  auto start = clock->now();
  Interval every(clock, start, 1s);
  EXPECT_EQ(rt.block_on(every.tick()), start);
  auto h = rt.spawn([](Interval& every) -> asio::awaitable<Instant> { co_return co_await every.tick(); }(every));
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(999ms);
  EXPECT_FALSE(h.is_finished());
  clock->advance(1ms);
  EXPECT_EQ(h.join_blocking().value(), start + 1s);
  clock->advance(3500ms);  // three ticks missed
  for (auto k : {2s, 3s, 4s}) EXPECT_EQ(rt.block_on(every.tick()), start + k);
  EXPECT_FALSE(every.poll_take());
  every.reset();
  EXPECT_FALSE(every.poll_take());
  clock->advance(1s);
  EXPECT_EQ(every.poll_take(), start + 5500ms);
}

TEST(Time, RealClockSleepsAndDeadlines) {
  Runtime rt(small_runtime());
  auto t0 = std::chrono::steady_clock::now();
  rt.block_on(sleep(5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5ms);
  Deadline past(system_clock(), system_clock()->now() - 1s);
  EXPECT_TRUE(past.elapsed());
}

}  // namespace
}  // namespace zorv_rt
