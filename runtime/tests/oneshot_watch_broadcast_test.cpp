/*
 * Checks the oneshot, watch and broadcast channels where one side goes away or falls behind: what
 * a receiver gets once the sender is gone, what a sender gets back with no receiver left, and
 * which values count as unseen. An endpoint is dropped by moving it into a local of an inner
 * block, so that side is gone at the closing brace. Waits that should already be under way when
 * the other side acts run in spawned tasks.
 */
#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"
#include "zorv_rt/broadcast.h"
#include "zorv_rt/oneshot.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/watch.h"

namespace zorv_rt {
namespace {

using namespace std::chrono_literals;
using testing::small_runtime;

TEST(Oneshot, ValueDroppedSenderAndGoneReceiver) {
  Runtime rt(small_runtime());
  {
    auto [tx, rx] = oneshot::channel<int>();
    auto h = rt.spawn([](oneshot::Receiver<int> rx) -> asio::awaitable<std::expected<int, oneshot::RecvError>> {
      co_return co_await rx.recv();
    }(std::move(rx)));
    // Lets the receiver suspend first, so that the send has to wake it; the value is 3 in either
    // order.
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(std::move(tx).send(3));
    EXPECT_EQ(h.join_blocking().value().value(), 3);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rt.block_on(rx.recv()).error(), oneshot::RecvError::closed);
  }
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    // The task borrows tx, so it is joined before tx is moved from below.
    auto closed = rt.spawn([](oneshot::Sender<std::string>& tx) -> asio::awaitable<void> { co_await tx.closed(); }(tx));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(closed.join_blocking());
    EXPECT_EQ(std::move(tx).send("x").error(), "x");
  }
}

TEST(Watch, ChangesClosingAndNoReceivers) {
  Runtime rt(small_runtime());
  auto [tx, rx] = watch::channel<int>(0);
  EXPECT_FALSE(rx.has_changed());
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));  // only the latest counts
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), 2);
  EXPECT_FALSE(rx.has_changed());
  // A new subscriber starts with the current value, 2, already seen.
  auto rx2 = tx.subscribe();
  EXPECT_FALSE(rx2.has_changed());
  // The copied receiver has seen 2 as well, so only the sender's end can finish its wait.
  auto waiting = rt.spawn([](watch::Receiver<int> rx) -> asio::awaitable<bool> {
    co_return (co_await rx.changed()).has_value();
  }(rx));
  std::this_thread::sleep_for(2ms);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(waiting.join_blocking().value());  // closed without a change

  auto [tx3, rx3] = watch::channel<int>(0);
  { auto gone = std::move(rx3); }
  // With no receiver, send() hands 5 back and leaves 0 in place, while send_replace() stores 6
  // anyway and returns the old 0.
  EXPECT_EQ(tx3.send(5).error(), 5);
  EXPECT_EQ(tx3.borrow(), 0);
  EXPECT_EQ(tx3.send_replace(6), 0);
  EXPECT_EQ(tx3.borrow(), 6);
}

TEST(Watch, SenderSeesTheLastReceiverGo) {
  Runtime rt(small_runtime());
  auto [tx, rx] = watch::channel<int>(0);
  auto rx2 = rx;
  auto gone = tx.receivers_gone();
  EXPECT_FALSE(gone.poll_take());
  auto closed = rt.spawn([](watch::Sender<int>& tx) -> asio::awaitable<void> { co_await tx.closed(); }(tx));
  { auto first = std::move(rx); }
  EXPECT_FALSE(gone.poll_take());  // a copy still listens
  { auto second = std::move(rx2); }
  EXPECT_TRUE(closed.join_blocking());
  EXPECT_TRUE(gone.poll_take());
  auto again = tx.subscribe();
  EXPECT_FALSE(gone.poll_take());  // listened to again
}

TEST(Broadcast, EveryReceiverSeesEveryValue) {
  Runtime rt(small_runtime());
  auto [tx, rx1] = broadcast::channel<int>(8);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.send(1).value(), 2u);
  EXPECT_EQ(tx.send(2).value(), 2u);
  EXPECT_EQ(rt.block_on(rx1.recv()).value(), 1);
  EXPECT_EQ(rt.block_on(rx1.recv()).value(), 2);
  EXPECT_EQ(rt.block_on(rx2.recv()).value(), 1);
  // Subscribed after both sends, so late gets neither value, while rx2 still reads its buffered 2
  // before it is told of the close.
  auto late = tx.subscribe();
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt.block_on(rx2.recv()).value(), 2);
  EXPECT_TRUE(rt.block_on(rx2.recv()).error().is_closed());
  EXPECT_TRUE(rt.block_on(late.recv()).error().is_closed());
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
  Runtime rt(small_runtime());
  auto [tx, rx] = broadcast::channel<int>(2);
  // Of the values 0 to 4 a capacity of 2 keeps 3 and 4, so the first recv() reports 3 missed and
  // the next ones go on from 3.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
  auto r = rt.block_on(rx.recv());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_lagged());
  EXPECT_EQ(r.error().missed, 3u);
  EXPECT_EQ(rt.block_on(rx.recv()).value(), 3);
  EXPECT_EQ(rt.block_on(rx.recv()).value(), 4);
}

TEST(Broadcast, SendWithoutReceiversFails) {
  auto [tx, rx] = broadcast::channel<std::string>(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send("x").error(), "x");
}

}  // namespace
}  // namespace zorv_rt
