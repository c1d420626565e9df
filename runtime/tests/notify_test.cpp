/*
 * Checks who receives a notification: a task already waiting, the oldest of several, the next in
 * line when the chosen one goes away, or a stored permit when nobody waits. Tests that turn on
 * registration order poll `notified()` objects on one thread, so they need no timing. The others
 * suspend real tasks through `wait_on`; these borrow the Notify, which is destroyed before the
 * Runtime, so each is joined before its test ends.
 */
#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"
#include "zorv_rt/notify.h"
#include "zorv_rt/runtime.h"

namespace zorv_rt {
namespace {

using namespace std::chrono_literals;
using testing::small_runtime;

constexpr int kRounds = 2000;

asio::awaitable<void> wait_on(Notify& n) { co_await n.wait(); }

TEST(Notify, StoresOnePermitWhenNobodyWaits) {
  Runtime rt(small_runtime());
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  // Uses up the single permit left by the two calls, so the next waiter has to suspend.
  rt.block_on(wait_on(n));
  auto second = rt.spawn(wait_on(n));
  // A second stored permit would let the task finish during this pause.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(second.is_finished());
  n.notify_one();
  EXPECT_TRUE(second.join_blocking());
}

TEST(Notify, NotifyWaitersStoresNothingButReachesRegistrations) {
  Runtime rt(small_runtime());
  Notify n;
  n.notify_waiters();
  auto registered = n.notified();  // registered before the call, awaited after it
  EXPECT_FALSE(registered.poll_take());
  n.notify_waiters();
  EXPECT_TRUE(registered.poll_take());
  auto later = n.notified();
  EXPECT_FALSE(later.poll_take());  // no permit was stored
}

TEST(Notify, EnabledWaiterGetsNotifyOneInsteadOfAPermit) {
  Notify n;
  auto first = n.notified();
  first.enable();  // registered before checking state
  n.notify_one();
  auto other = n.notified();
  EXPECT_FALSE(other.poll_take());  // the notification went to `first`, not to a permit
  EXPECT_TRUE(first.poll_take());
}

TEST(Notify, NotifyOneWakesInArrivalOrder) {
  Notify n;
  auto a = n.notified();
  auto b = n.notified();
  a.enable();
  b.enable();
  n.notify_one();
  EXPECT_TRUE(a.poll_take());
  EXPECT_FALSE(b.poll_take());
  n.notify_one();
  EXPECT_TRUE(b.poll_take());
}

TEST(Notify, DroppedChosenWaiterPassesTheNotificationOn) {
  Notify n;
  auto b = n.notified();
  {
    auto a = n.notified();
    a.enable();
    b.enable();
    n.notify_one();  // chooses a, which goes away without taking it
  }
  EXPECT_TRUE(b.poll_take());
}

TEST(Notify, AbortedWaiterLosesNoNotification) {
  Runtime rt(small_runtime());
  Notify n;
  auto aborted = rt.spawn(wait_on(n));
  std::this_thread::sleep_for(5ms);
  aborted.abort();
  // The join makes sure the waiter is gone, otherwise notify_one() could still find it registered.
  EXPECT_TRUE(aborted.join_blocking().error().is_cancelled());
  n.notify_one();  // stored, as nobody waits now
  rt.block_on(wait_on(n));
}

TEST(Notify, ManyThreadsNotifyWhileWaitersComeAndGo) {
  Runtime rt(small_runtime());
  Notify n;
  auto waiter = rt.spawn([](Notify& n) -> asio::awaitable<int> {
    for (int i = 0; i < kRounds; ++i) co_await n.wait();
    co_return kRounds;
  }(n));
  // Calls made while a permit is already stored merge into it, so a fixed kRounds calls could
  // leave the waiter short.
  std::thread notifier([&] {
    while (!waiter.is_finished()) n.notify_one();
  });
  EXPECT_EQ(waiter.join_blocking().value(), kRounds);
  notifier.join();
}

}  // namespace
}  // namespace zorv_rt
