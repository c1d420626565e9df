#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"
#include "zorv_rt/mpsc.h"
#include "zorv_rt/notify.h"
#include "zorv_rt/oneshot.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace zorv_rt {
namespace {

using namespace std::chrono_literals;
using testing::small_runtime;

using Rx = mpsc::UnboundedReceiver<int>;

// Two channels, four threads sending on each while the consumer selects: every value
// arrives exactly once. Closed branches are left out until both are closed.
TEST(Select, TwoChannelsUnderLoadLoseNothing) {
  constexpr int kThreads = 4, kPerThread = 10000;
  Runtime rt(small_runtime());
  auto [tx_a, rx_a] = mpsc::unbounded_channel<int>();
  auto [tx_b, rx_b] = mpsc::unbounded_channel<int>();
  auto consumer = rt.spawn([](Rx a, Rx b) -> asio::awaitable<std::pair<long, long>> {
    long sum_a = 0, sum_b = 0;
    bool open_a = true, open_b = true;
    while (open_a || open_b) {
      auto r = co_await select(when(open_a, a), when(open_b, b));
      auto& v = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
      if (v)
        (r.index() == 0 ? sum_a : sum_b) += *v;
      else
        (r.index() == 0 ? open_a : open_b) = false;
    }
    co_return std::pair{sum_a, sum_b};
  }(std::move(rx_a), std::move(rx_b)));
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([tx = tx_a] {
      for (int i = 1; i <= kPerThread; ++i) ASSERT_TRUE(tx.send(i));
    });
    producers.emplace_back([tx = tx_b] {
      for (int i = 1; i <= kPerThread; ++i) ASSERT_TRUE(tx.send(-i));
    });
  }
  { auto gone = std::move(tx_a); }
  { auto gone = std::move(tx_b); }
  for (auto& p : producers) p.join();
  long expected = long(kThreads) * kPerThread * (kPerThread + 1) / 2;
  auto sums = consumer.join_blocking().value();
  EXPECT_EQ(sums.first, expected);
  EXPECT_EQ(sums.second, -expected);
}

// A select that is cancelled while it waits takes nothing: values sent afterwards are
// all still there.
TEST(Select, CancelledSelectTakesNothing) {
  Runtime rt(small_runtime());
  auto [tx_a, rx_a] = mpsc::unbounded_channel<int>();
  auto [tx_b, rx_b] = mpsc::unbounded_channel<int>();
  for (int round = 0; round < 100; ++round) {
    auto h = rt.spawn([](Rx& a, Rx& b) -> asio::awaitable<void> { co_await select(a, b); }(rx_a, rx_b));
    std::thread sender([&, round] {
      if (round % 2) {
        ASSERT_TRUE(tx_a.send(round));
      }
    });
    h.abort();
    sender.join();
    auto r = h.join_blocking();
    if (r) {
      continue;  // it won the race and took the value: that is the one consumer's value
    }
    if (round % 2) {
      EXPECT_EQ(rx_a.try_recv().value(), round);
    }
  }
  EXPECT_EQ(rx_a.try_recv().error(), TryRecvError::empty);
  EXPECT_EQ(rx_b.try_recv().error(), TryRecvError::empty);
}

// A watchdog: a task's end against a deadline on the test clock, and a notification.
TEST(Select, DeadlinesTasksAndNotificationsOnTheTestClock) {
  auto clock = std::make_shared<ManualClock>();
  Runtime rt(small_runtime(clock));
  Notify close;
  auto [done_tx, done_rx] = oneshot::channel<std::monostate>();
  auto h = rt.spawn([](oneshot::Receiver<std::monostate> done, Notify& close) -> asio::awaitable<std::vector<size_t>> {
    std::vector<size_t> seen;
    auto r1 = co_await select(done, sleep_branch(10s));
    seen.push_back(r1.index());  // 1: the watchdog fired
    auto closed = close.notified();
    auto r2 = co_await select(done, closed);
    seen.push_back(r2.index());
    auto r3 = co_await select(done, sleep_branch(10s));
    seen.push_back(r3.index());
    co_return seen;
  }(std::move(done_rx), close));
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(10s);
  close.notify_one();  // stored if the task has not registered yet: it is not lost
  ASSERT_TRUE(clock->wait_for_pending(1));
  { auto gone = std::move(done_tx); }  // the handler went without a word: closed counts
  EXPECT_EQ(h.join_blocking().value(), (std::vector<size_t>{1, 1, 0}));
  EXPECT_EQ(clock->pending(), 0u);
}

TEST(Select, JoinHandleAsABranch) {
  Runtime rt(small_runtime());
  auto v = rt.block_on([]() -> asio::awaitable<int> {
    auto task = spawn([]() -> asio::awaitable<int> { co_return 9; }());
    auto r = co_await select(task, sleep_branch(1h));
    co_return r.index() == 0 ? std::get<0>(r).value() : -1;
  }());
  EXPECT_EQ(v, 9);
}

TEST(Select, NeitherBranchIsFavoured) {
  Runtime rt(small_runtime());
  auto [tx_a, rx_a] = mpsc::unbounded_channel<int>();
  auto [tx_b, rx_b] = mpsc::unbounded_channel<int>();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(tx_a.send(i));
    ASSERT_TRUE(tx_b.send(i));
  }
  auto firsts = rt.block_on([](Rx& a, Rx& b) -> asio::awaitable<int> {
    int from_a = 0;
    for (int i = 0; i < 1000; ++i) from_a += (co_await select(a, b)).index() == 0;
    co_return from_a;
  }(rx_a, rx_b));
  EXPECT_GT(firsts, 350);
  EXPECT_LT(firsts, 650);
}

}  // namespace
}  // namespace zorv_rt
