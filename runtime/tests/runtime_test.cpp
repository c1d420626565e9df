/*
 * Follows tasks from spawn to join: a returned value, an exception, an abort before, during and
 * after the run, jobs on the blocking pool, and the end of the Runtime itself. A JoinHandle
 * delivers either the value or a JoinError that tells a panic from a cancellation, whereas
 * block_on() rethrows to its caller. Tests that lend a local to a task or job wait for its end or
 * its effect before that local goes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>

#include <spdlog/sinks/ostream_sink.h>

#include "test_util.h"
#include "zorv_test/eventually.h"
#include "zorv_rt/log_control.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/time.h"

namespace zorv_rt {
namespace {

using namespace std::chrono_literals;
using zorv_test::eventually;
using testing::small_runtime;

asio::awaitable<int> answer() { co_return 42; }

asio::awaitable<int> fails() {
  // Without a co_await or co_return this would be a plain function that throws when called, before
  // there is a task to fail.
  co_await sleep(0ms);
  throw std::runtime_error("bad state");
}

TEST(Runtime, SpawnAndJoin) {
  Runtime rt(small_runtime());
  EXPECT_EQ(rt.block_on(answer()), 42);
  auto r = rt.block_on([]() -> asio::awaitable<int> {
    auto h = spawn(answer(), "inner");
    auto v = co_await h.join();
    co_return v.value() + 1;
  }());
  EXPECT_EQ(r, 43);
}

TEST(Runtime, ExceptionEndsTheTaskAbnormallyAndIsReported) {
  auto out = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out);
  // Leaves out the time, so the whole line can be compared below.
  sink->set_pattern("%l %n: %v");
  set_log_sink(sink);
  Runtime rt(small_runtime());
  auto h = rt.spawn(fails(), "failing");
  auto r = h.join_blocking();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_panic());
  EXPECT_EQ(r.error().message, "bad state");
  EXPECT_THROW(rt.block_on(fails()), std::runtime_error);
  // The sink is swapped out before the stream is read, so no logger writes to it meanwhile.
  set_log_sink(nullptr);
  EXPECT_NE(out->str().find("error zorv_rt::task: task failing panicked: bad state\n"), std::string::npos) << out->str();
}

TEST(Runtime, AbortCancelsAPendingWait) {
  auto clock = std::make_shared<ManualClock>();
  Runtime rt(small_runtime(clock));
  std::atomic<bool> after_sleep = false;
  // Coroutine lambdas take what they use as parameters: a spawned task outlives the closure.
  auto h = rt.spawn([](std::atomic<bool>& flag) -> asio::awaitable<void> {
    co_await sleep(1h);
    flag = true;
  }(after_sleep));
  // Once the timer is registered the task is inside its sleep, so the abort hits a pending wait;
  // the clock is not advanced, so the sleep cannot end by itself.
  ASSERT_TRUE(clock->wait_for_pending(1));
  h.abort();
  auto r = h.join_blocking();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(after_sleep);
  EXPECT_TRUE(eventually([&] { return clock->pending() == 0; }));  // the timer went with it
}

TEST(Runtime, AbortBeforeStartAndAfterFinish) {
  RuntimeOptions one_worker;  // the child cannot start before the parent suspends
  one_worker.worker_threads = 1;
  Runtime rt(one_worker);
  auto done = rt.spawn(answer());
  EXPECT_EQ(done.join_blocking().value(), 42);
  done.abort();  // no effect on a finished task

  auto r = rt.block_on([]() -> asio::awaitable<JoinError::Kind> {
    auto h = spawn(answer());
    h.abort();  // before its first step: it never runs
    auto v = co_await h.join();
    // If the child did run, its value is turned into panic, which fails the comparison below.
    co_return v ? JoinError::Kind::panic : v.error().kind;
  }());
  EXPECT_EQ(r, JoinError::Kind::cancelled);
}

TEST(Runtime, DetachedTaskRunsOn) {
  Runtime rt(small_runtime());
  std::atomic<int> ran = 0;
  std::move(rt.spawn([](std::atomic<int>& count) -> asio::awaitable<void> {
    co_await sleep(1ms);
    ++count;
  }(ran))).detach();
  EXPECT_TRUE(eventually([&] { return ran == 1; }));
}

TEST(Runtime, SpawnBlockingRunsOnTheBlockingPool) {
  Runtime rt(small_runtime());
  auto h = rt.spawn_blocking([] {
    // Linux limits a thread name to 16 bytes with its terminator; the 13 characters expected below
    // fit.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  });
  EXPECT_EQ(h.join_blocking().value(), "zorv-rt-block");
  auto bad = rt.spawn_blocking([]() -> int { throw std::logic_error("blocking failed"); });
  EXPECT_EQ(bad.join_blocking().error().message, "blocking failed");
  auto v = rt.block_on([]() -> asio::awaitable<int> {
    auto r = co_await spawn_blocking([] { return 7; }).join();
    co_return *r;
  }());
  EXPECT_EQ(v, 7);
}

TEST(Runtime, AbortedBlockingJobThatHasNotStartedNeverRuns) {
  RuntimeOptions o = small_runtime();
  // The first job holds the only blocking thread until release is set, so the second is still
  // queued when it is aborted. Releasing before the abort would let it start.
  o.max_blocking_threads = 1;
  Runtime rt(o);
  std::atomic<bool> release = false, second_ran = false;
  auto first = rt.spawn_blocking([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  auto second = rt.spawn_blocking([&] { second_ran = true; });
  second.abort();
  release = true;
  EXPECT_TRUE(first.join_blocking());
  EXPECT_TRUE(second.join_blocking().error().is_cancelled());
  EXPECT_FALSE(second_ran);
}

TEST(RuntimeDeathTest, JoiningTwiceIsABrokenInvariant) {
  // This style runs the test binary anew for the child, as a plain fork would carry over only the
  // calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(small_runtime());
        auto h = rt.spawn(answer(), "the answer");
        (void)h.join_blocking();
        (void)h.poll_take();
      },
      "`JoinHandle` polled after completion \\(task the answer\\)");
}

TEST(Runtime, DroppingTheRuntimeCancelsItsTasks) {
  // Declared outside the block so that the handle outlives the Runtime: the join must still
  // return, with a cancellation, after the Runtime is destroyed.
  std::optional<JoinHandle<void>> h;
  {
    Runtime rt(small_runtime());
    h.emplace(rt.spawn([]() -> asio::awaitable<void> { co_await sleep(1h); }()));
  }
  auto r = h->join_blocking();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

}  // namespace
}  // namespace zorv_rt
