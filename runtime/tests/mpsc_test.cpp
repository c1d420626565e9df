#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"
#include "zorv_rt/debug_fmt.h"
#include "zorv_rt/mpsc.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/time.h"

namespace zorv_rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::small_runtime;

TEST(Unbounded, ClosesWhenTheLastSenderGoes) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx2.send(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rt.block_on(rx.recv()), 2);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);  // tx2 still lives
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Unbounded, ClosingWakesAWaitingReceiver) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto h = rt.spawn([](mpsc::UnboundedReceiver<int> rx) -> asio::awaitable<std::optional<int>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  std::this_thread::sleep_for(5ms);
  { auto gone = std::move(tx); }
  EXPECT_EQ(h.join_blocking().value(), std::nullopt);
}

TEST(Unbounded, SendToAGoneReceiverHandsTheValueBack) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::unbounded_channel<std::string>();
  auto closed = rt.spawn([](mpsc::UnboundedSender<std::string> tx) -> asio::awaitable<void> {
    co_await tx.closed();
  }(tx));
  ASSERT_TRUE(tx.send("queued"));
  { auto gone = std::move(rx); }
  auto r = tx.send("late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, "late");
  EXPECT_EQ(debug(r.error()), "SendError { .. }");  // the value is not part of its text
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(closed.join_blocking());
}

TEST(Unbounded, ReceiverCloseStillDrains) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  ASSERT_TRUE(tx.send(1));
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::disconnected);
}

TEST(Unbounded, WeakSenderNeitherKeepsItOpenNorOutlivesIt) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto weak = tx.downgrade();
  {
    auto strong = weak.upgrade();
    ASSERT_TRUE(strong);
    ASSERT_TRUE(strong->send(7));
  }
  { auto gone = std::move(tx); }
  EXPECT_FALSE(weak.upgrade());
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::disconnected);
}

// Many threads send at once, the receiver is a task: every value arrives exactly once and
// each thread's values in the order sent.
TEST(Unbounded, ManyThreadRaceLosesNothing) {
  constexpr int kThreads = 8, kPerThread = 20000;
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::unbounded_channel<std::pair<int, int>>();
  auto consumer = rt.spawn([](mpsc::UnboundedReceiver<std::pair<int, int>> rx) -> asio::awaitable<bool> {
    std::vector<int> next(kThreads, 0);
    long count = 0;
    while (auto v = co_await rx.recv()) {
      if (v->second != next[v->first]) co_return false;
      ++next[v->first];
      ++count;
    }
    co_return count == long(kThreads) * kPerThread;
  }(std::move(rx)));
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([t, tx = tx] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(tx.send({t, i}));
    });
  { auto gone = std::move(tx); }
  for (auto& p : producers) p.join();
  EXPECT_TRUE(consumer.join_blocking().value());
}

TEST(Bounded, SendWaitsForRoomInOrder) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(2);
  ASSERT_TRUE(tx.try_send(0));
  ASSERT_TRUE(tx.try_send(1));
  auto full = tx.try_send(9);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError<int>::Kind::full);
  auto blocked = rt.spawn([](mpsc::Sender<int> tx) -> asio::awaitable<bool> {
    co_return (co_await tx.send(2)).has_value();
  }(tx));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(blocked.is_finished());
  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_TRUE(blocked.join_blocking().value());
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
}

TEST(Bounded, AbortedSenderTakesNoRoom) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  auto waiting = rt.spawn([](mpsc::Sender<int> tx) -> asio::awaitable<void> { co_await tx.send(1); }(tx));
  std::this_thread::sleep_for(5ms);
  waiting.abort();
  EXPECT_TRUE(waiting.join_blocking().error().is_cancelled());
  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  EXPECT_TRUE(tx.try_send(2));  // the slot the aborted send waited for is free
}

TEST(Bounded, DroppedReceiverFailsWaitingSenders) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("a"));
  auto waiting = rt.spawn([](mpsc::Sender<std::string> tx) -> asio::awaitable<std::string> {
    auto r = co_await tx.send("b");
    co_return r ? "sent" : r.error().value;
  }(tx));
  std::this_thread::sleep_for(5ms);
  { auto gone = std::move(rx); }
  EXPECT_EQ(waiting.join_blocking().value(), "b");
  EXPECT_EQ(tx.try_send("c").error().kind, TrySendError<std::string>::Kind::closed);
}

TEST(Bounded, ClosesWhenTheLastSenderGoes) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(4);
  ASSERT_TRUE(tx.try_send(5));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt.block_on(rx.recv()), 5);
  EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
}

}  // namespace
}  // namespace zorv_rt
