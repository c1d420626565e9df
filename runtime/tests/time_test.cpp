#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "test_util.h"
#include "zorv_rt/interval.h"
#include "zorv_rt/notify.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/time.h"
#include "zorv_test/eventually.h"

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

// What the operation did is what the time limit answers: a value it took as the limit ran out, a
// failure of its own at once, a cancellation from outside as a cancellation.
TEST(Time, TimeoutAnswersWhatTheOperationDid) {
  auto clock = std::make_shared<ManualClock>();
  // One worker, so that a test can hold it while the clock moves.
  RuntimeOptions one = small_runtime(clock);
  one.worker_threads = 1;
  Runtime rt(one);
  {
    SCOPED_TRACE("a value taken as the limit runs out");
    // The worker is held while the clock moves: the limit's wake-up and the operation's, both
    // due at that instant, are queued before either runs, the limit's first. The operation ends
    // all the same with its value, as a task's result or a message taken at that moment would.
    auto go = std::make_shared<Notify>();
    auto h = rt.spawn(timeout(10s, [](std::shared_ptr<Notify> go, Instant at) -> asio::awaitable<int> {
      co_await go->wait();
      co_await sleep_until(at);
      co_return 7;
    }(go, clock->now() + 10s)));
    ASSERT_TRUE(clock->wait_for_pending(1));
    go->notify_one();
    ASSERT_TRUE(clock->wait_for_pending(2));
    std::promise<void> release;
    std::atomic<bool> holding{false};
    auto hold = rt.spawn([](std::shared_future<void> released, std::atomic<bool>* holding) -> asio::awaitable<void> {
      holding->store(true);
      released.wait();
      co_return;
    }(release.get_future().share(), &holding));
    const bool held = zorv_test::eventually([&] { return holding.load(); }, 20s);
    clock->advance(10s);
    release.set_value();
    (void)hold.join_blocking();
    ASSERT_TRUE(held);
    auto r = h.join_blocking();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value()) << "the value was lost to the limit";
    EXPECT_EQ(**r, 7);
  }
  {
    SCOPED_TRACE("a failure of the operation");
    auto h = rt.spawn(timeout(10s, []() -> asio::awaitable<int> {
      co_await sleep(0ms);
      throw std::runtime_error("the peer went away");
    }()));
    // Not held until the limit: the clock does not move.
    ASSERT_TRUE(zorv_test::eventually([&] { return h.is_finished(); }, 20s));
    auto r = h.join_blocking();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the peer went away");
    EXPECT_EQ(clock->pending(), 0u);
  }
  {
    SCOPED_TRACE("aborted from outside");
    auto h = rt.spawn(timeout(10s, sleep(1h)));
    ASSERT_TRUE(clock->wait_for_pending(2));
    h.abort();
    auto r = h.join_blocking();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().message;
  }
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
