#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"
#include "zorv_test/eventually.h"
#include "zorv_rt/debug_fmt.h"
#include "zorv_rt/mpsc.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace zorv_rt {
namespace {

using namespace std::chrono_literals;
using zorv_test::eventually;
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

// A send wakes the receiver once until it looks again; a waiter that comes after one that
// gave up without looking (a select that took another branch) still hears of the next send.
TEST(Unbounded, EveryNewWaiterHearsOfTheNextSend) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto first = detail::make_waker();
  rx.add_waker(first);
  ASSERT_TRUE(tx.send(1));
  EXPECT_TRUE(first->woken());
  rx.remove_waker(first);
  auto second = detail::make_waker();
  rx.add_waker(second);
  ASSERT_TRUE(tx.send(2));
  EXPECT_TRUE(second->woken());
  rx.remove_waker(second);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.len(), 0u);
}

// One value at a time across threads, the receiver parked before each: no wake-up is lost
// between a receiver that has just emptied the channel and a send that finds it waiting.
TEST(Unbounded, PingPongAcrossThreadsLosesNoWakeUp) {
  constexpr int kRounds = 20000;
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto [back_tx, back_rx] = mpsc::unbounded_channel<int>();
  auto echo = rt.spawn([](mpsc::UnboundedReceiver<int> rx, mpsc::UnboundedSender<int> back) -> asio::awaitable<int> {
    int n = 0;
    while (auto v = co_await rx.recv()) {
      if (!back.send(*v)) break;
      ++n;
    }
    co_return n;
  }(std::move(rx), std::move(back_tx)));
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(tx.send(i));
    auto v = rt.block_on([](mpsc::UnboundedReceiver<int>& rx) -> asio::awaitable<std::optional<int>> {
      auto r = co_await select(rx, sleep_branch(10s));
      if (r.index() == 1) co_return std::nullopt;
      co_return std::get<0>(r);
    }(back_rx));
    ASSERT_EQ(v, i);
  }
  { auto gone = std::move(tx); }
  EXPECT_EQ(echo.join_blocking().value(), kRounds);
}

// A recv cancelled while it waits takes nothing and leaves the receiver whole: its next wait
// hears the next send.
TEST(Unbounded, ARecvCancelledWhileWaitingLeavesTheReceiverWhole) {
  auto clock = std::make_shared<ManualClock>();
  Runtime rt(small_runtime(clock));
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto [ready_tx, ready_rx] = mpsc::unbounded_channel<int>();
  auto h = rt.spawn([](mpsc::UnboundedReceiver<int> rx, mpsc::UnboundedSender<int> ready)
                        -> asio::awaitable<std::pair<bool, std::optional<int>>> {
    auto first = co_await timeout(5s, rx.recv());
    (void)ready.send(0);
    auto second = co_await rx.recv();
    co_return std::make_pair(!first.has_value(), second);
  }(std::move(rx), std::move(ready_tx)));
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(5s);
  ASSERT_EQ(rt.block_on(ready_rx.recv()), 0);
  ASSERT_TRUE(tx.send(7));
  auto r = h.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first);
  EXPECT_EQ(r->second, 7);
}

// The receiver keeps its waker when it passes from task to task: each new task's wait is
// woken by the next send.
TEST(Unbounded, EachTaskThatTakesTheReceiverOverIsWoken) {
  constexpr int kRounds = 500;
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  for (int i = 0; i < kRounds; ++i) {
    std::thread sender([&tx, i] { ASSERT_TRUE(tx.send(i)); });
    EXPECT_EQ(rt.block_on(rx.recv()), i);
    sender.join();
  }
}

// Receives (producer, sequence) pairs until the channel closes: true when every producer's
// values all came, exactly once and in the order sent.
template <class Rx>
asio::awaitable<bool> receive_in_order(Rx rx, int producers, int per_producer) {
  std::vector<int> next(producers, 0);
  long count = 0;
  while (auto v = co_await rx.recv()) {
    if (v->second != next[v->first]) co_return false;
    ++next[v->first];
    ++count;
  }
  co_return count == long(producers) * per_producer;
}

// Many threads send at once, the receiver is a task: every value arrives exactly once and
// each thread's values in the order sent.
TEST(Unbounded, ManyThreadRaceLosesNothing) {
  constexpr int kThreads = 8, kPerThread = 20000;
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::unbounded_channel<std::pair<int, int>>();
  auto consumer = rt.spawn(receive_in_order(std::move(rx), kThreads, kPerThread));
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([t, tx = tx] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(tx.send({t, i}));
    });
  { auto gone = std::move(tx); }
  for (auto& p : producers) p.join();
  EXPECT_TRUE(consumer.join_blocking().value());
}

// Sends that follow each other across threads (a task that moves between workers, or one
// thread telling another to send next) come out in the order they were sent, also while the
// receiver takes them as they come: threads pass a turn around and each sends its turn.
TEST(Unbounded, SendsHandedFromThreadToThreadComeOutInTheirOrder) {
  constexpr int kThreads = 4, kTurns = 20000;
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto consumer = rt.spawn([](mpsc::UnboundedReceiver<int> rx) -> asio::awaitable<int> {
    int expected = 0;
    while (auto v = co_await rx.recv()) {
      if (*v != expected) co_return expected;
      ++expected;
    }
    co_return expected;
  }(std::move(rx)));
  std::atomic<int> turn{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([t, &turn, tx = tx] {
      for (;;) {
        int now = turn.load(std::memory_order_acquire);
        if (now >= kTurns) return;
        if (now % kThreads != t) {
          std::this_thread::yield();
          continue;
        }
        // A receiver that found a value out of turn has stopped: so do the senders.
        turn.store(tx.send(now) ? now + 1 : kTurns, std::memory_order_release);
      }
    });
  for (auto& s : senders) s.join();
  { auto gone = std::move(tx); }
  EXPECT_EQ(consumer.join_blocking().value(), kTurns);
}

// Any count sent before the receiver looks comes out whole and in order, and the channel
// goes on from there: counts around powers of two, where a queue's storage grows.
TEST(Unbounded, AnyCountComesOutWholeAndInOrder) {
  for (int n : {0, 1, 2, 31, 32, 33, 63, 64, 65, 1000, 20000}) {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    for (int i = 0; i < n; ++i) ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(rx.len(), size_t(n)) << n;
    for (int i = 0; i < n; ++i) ASSERT_EQ(rx.try_recv().value(), i) << n;
    EXPECT_EQ(rx.len(), 0u) << n;
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty) << n;
    ASSERT_TRUE(tx.send(n));  // after the receiver found it empty
    EXPECT_EQ(rx.try_recv().value(), n) << n;
    rx.close();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::disconnected) << n;
  }
}

// The receiver closes while threads send as fast as they can: each send either fails,
// handing its value back, or is delivered once and in order; after close() none succeeds.
TEST(Unbounded, CloseRacingSendsRefusesOrDeliversEachValueOnce) {
  constexpr int kThreads = 4, kBeforeClose = 3000;
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::unbounded_channel<std::pair<int, int>>();
  std::vector<int> sent(kThreads, 0);
  std::atomic<bool> closed{false};
  std::atomic<int> sent_after_close{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t, tx = tx] {
      for (int i = 0;; ++i) {  // until refused
        const bool was_closed = closed.load();
        auto r = tx.send({t, i});
        if (!r) {
          EXPECT_EQ(r.error().value, std::make_pair(t, i));
          return;  // refused once, refused for good
        }
        if (was_closed) ++sent_after_close;
        ++sent[t];
      }
    });
  auto received = rt.block_on([](mpsc::UnboundedReceiver<std::pair<int, int>>& rx, std::atomic<bool>& closed)
                                  -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kBeforeClose; ++n) {
      auto v = co_await rx.recv();
      if (!v || v->second != next[v->first]++) co_return std::vector<int>{};
    }
    rx.close();
    closed = true;
    // The sends already under way still arrive; then it reads as closed, senders or not.
    while (auto v = co_await rx.recv()) {
      if (v->second != next[v->first]++) co_return std::vector<int>{};
    }
    co_return next;
  }(rx, closed));
  rx.close();  // the senders stop even when the receiving went wrong before it closed
  for (auto& p : producers) p.join();
  EXPECT_EQ(received, sent);
  EXPECT_EQ(sent_after_close.load(), 0);
}

// A value that holds something: how many are alive.
struct Held {
  explicit Held(std::shared_ptr<int> t) : token(std::move(t)) {}
  std::shared_ptr<int> token;
};

TEST(Unbounded, DroppingTheReceiverDropsWhatWasNeverReceived) {
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = mpsc::unbounded_channel<Held>();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(Held(token)));
  ASSERT_TRUE(rx.try_recv());
  EXPECT_EQ(token.use_count(), 100);
  { auto gone = std::move(rx); }
  EXPECT_EQ(token.use_count(), 1);  // at once, though a sender lives on
  EXPECT_FALSE(tx.send(Held(token)));
  EXPECT_EQ(token.use_count(), 1);
}

// Values sent while the receiver goes are all dropped once the channel itself goes: none
// is kept alive, none dropped twice.
TEST(Unbounded, SendsRacingTheReceiversDropLeaveNothingBehind) {
  constexpr int kThreads = 4;
  auto token = std::make_shared<int>(0);
  {
    auto [tx, rx] = mpsc::unbounded_channel<Held>();
    std::atomic<int> started{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
      producers.emplace_back([&, tx = tx] {
        ++started;
        while (tx.send(Held(token))) {
        }
      });
    EXPECT_TRUE(eventually([&] { return rx.len() >= 1000 && started == kThreads; }));
    { auto gone = std::move(rx); }
    for (auto& p : producers) p.join();
  }
  EXPECT_EQ(token.use_count(), 1);
}

// A value whose move throws.
struct Fragile {
  explicit Fragile(int v, bool throws = false) : value(v), throws_on_move(throws) {}
  Fragile(Fragile&& o) noexcept(false) : value(o.value), throws_on_move(o.throws_on_move) {
    if (throws_on_move) throw std::runtime_error("move");
  }
  int value;
  bool throws_on_move;
};

// A send whose value cannot be moved in throws, and the receiver, waiting or not, goes on
// to the next value.
TEST(Unbounded, ASendWhoseMoveThrowsLeavesNoGap) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::unbounded_channel<Fragile>();
  EXPECT_THROW((void)tx.send(Fragile(1, true)), std::runtime_error);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  ASSERT_TRUE(tx.send(Fragile(2)));
  EXPECT_EQ(rx.try_recv()->value, 2);
  auto next = rt.spawn([](mpsc::UnboundedReceiver<Fragile> rx) -> asio::awaitable<int> {
    auto v = co_await rx.recv();
    co_return v ? v->value : -1;
  }(std::move(rx)));
  EXPECT_THROW((void)tx.send(Fragile(3, true)), std::runtime_error);
  ASSERT_TRUE(tx.send(Fragile(4)));
  EXPECT_EQ(next.join_blocking().value(), 4);
}

// Waits until `n` sends wait for room.
bool senders_wait(const mpsc::Sender<int>& tx, size_t n) {
  return eventually([&] { return tx.waiting_senders_for_testing() == n; });
}

asio::awaitable<bool> send_one(mpsc::Sender<int> tx, int v) { co_return (co_await tx.send(v)).has_value(); }

TEST(Bounded, SendWaitsForRoomInOrder) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(2);
  ASSERT_TRUE(tx.try_send(0));
  ASSERT_TRUE(tx.try_send(1));
  auto full = tx.try_send(9);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError<int>::Kind::full);
  auto blocked = rt.spawn(send_one(tx, 2));
  ASSERT_TRUE(senders_wait(tx, 1));
  EXPECT_FALSE(blocked.is_finished());
  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_TRUE(blocked.join_blocking().value());
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
}

// Room goes to the senders that wait, oldest first; a newcomer does not pass them.
TEST(Bounded, WaitingSendersGetRoomInArrivalOrder) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  std::vector<JoinHandle<bool>> waiting;
  for (int v = 1; v <= 3; ++v) {
    waiting.push_back(rt.spawn(send_one(tx, v)));
    ASSERT_TRUE(senders_wait(tx, size_t(v)));
  }
  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_EQ(tx.try_send(9).error().kind, TrySendError<int>::Kind::full);  // the slot is the first waiter's
  for (int v = 1; v <= 3; ++v) EXPECT_EQ(rt.block_on(rx.recv()), v);
  for (auto& w : waiting) EXPECT_TRUE(w.join_blocking().value());
  EXPECT_TRUE(tx.try_send(4));
}

// A received value frees its slot at once, also while the receiver still holds values it
// took in the same go; the values keep their order.
TEST(Bounded, ReceivingFreesTheSlotAtOnce) {
  auto [tx, rx] = mpsc::channel<int>(2);
  ASSERT_TRUE(tx.try_send(0));
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(tx.capacity_left(), 0u);
  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_EQ(tx.capacity_left(), 1u);
  EXPECT_EQ(rx.len(), 1u);
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(9).error().kind, TrySendError<int>::Kind::full);
  EXPECT_EQ(rx.len(), 2u);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  EXPECT_EQ(tx.capacity_left(), 2u);
}

TEST(Bounded, AbortedSenderTakesNoRoom) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  auto waiting = rt.spawn([](mpsc::Sender<int> tx) -> asio::awaitable<void> { co_await tx.send(1); }(tx));
  ASSERT_TRUE(senders_wait(tx, 1));
  waiting.abort();
  EXPECT_TRUE(waiting.join_blocking().error().is_cancelled());
  EXPECT_EQ(tx.waiting_senders_for_testing(), 0u);
  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  EXPECT_TRUE(tx.try_send(2));  // the slot the aborted send waited for is free
}

// An aborted waiter's turn passes to the one behind it.
TEST(Bounded, AbortedWaiterHandsItsTurnOn) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  auto first = rt.spawn(send_one(tx, 1));
  ASSERT_TRUE(senders_wait(tx, 1));
  auto second = rt.spawn(send_one(tx, 2));
  ASSERT_TRUE(senders_wait(tx, 2));
  first.abort();
  EXPECT_TRUE(first.join_blocking().error().is_cancelled());
  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_TRUE(second.join_blocking().value());
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
}

// An abort racing the receive that makes room: the send either completes, and its value
// arrives, or ends cancelled, and its value never arrives and its slot stays free.
TEST(Bounded, SendAbortedWhileRoomIsMadeIsDeliveredOnlyIfItCompleted) {
  constexpr int kRounds = 300;
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(1);
  int delivered = 0, cancelled = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(tx.try_send(-1));
    auto waiting = rt.spawn(send_one(tx, round));
    ASSERT_TRUE(senders_wait(tx, 1));
    std::thread receiver([&rx = rx] { EXPECT_EQ(rx.try_recv().value(), -1); });
    waiting.abort();
    receiver.join();
    auto sent = waiting.join_blocking();
    auto next = rx.try_recv();
    if (sent) {
      ASSERT_TRUE(*sent);
      ASSERT_EQ(next.value(), round);
      ++delivered;
    } else {
      ASSERT_TRUE(sent.error().is_cancelled());
      ASSERT_EQ(next.error(), TryRecvError::empty);
      ++cancelled;
    }
    ASSERT_EQ(tx.capacity_left(), 1u);
  }
  EXPECT_EQ(delivered + cancelled, kRounds);
}

TEST(Bounded, DroppedReceiverFailsWaitingSenders) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("a"));
  auto waiting = rt.spawn([](mpsc::Sender<std::string> tx) -> asio::awaitable<std::string> {
    auto r = co_await tx.send("b");
    co_return r ? "sent" : r.error().value;
  }(tx));
  ASSERT_TRUE(eventually([&tx = tx] { return tx.waiting_senders_for_testing() == 1; }));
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

// Producers on plain threads or as tasks send through a small channel, so that most sends
// wait: every value arrives exactly once, each producer's in the order sent, and every
// slot is free again at the end.
TEST(Bounded, ManyProducersRaceLosesNothing) {
  constexpr int kProducers = 4, kPerProducer = 5000;
  enum class Producers { threads, tasks };
  for (auto kind : {Producers::threads, Producers::tasks}) {
    SCOPED_TRACE(kind == Producers::threads ? "threads" : "tasks");
    Runtime rt(small_runtime());
    auto [tx, rx] = mpsc::channel<std::pair<int, int>>(4);
    auto consumer = rt.spawn(receive_in_order(std::move(rx), kProducers, kPerProducer));
    auto produce = [](mpsc::Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<bool> {
      for (int i = 0; i < kPerProducer; ++i) {
        std::pair<int, int> v(p, i);
        if (!co_await tx.send(v)) co_return false;
      }
      co_return true;
    };
    std::vector<std::thread> threads;
    std::vector<JoinHandle<bool>> tasks;
    for (int p = 0; p < kProducers; ++p) {
      if (kind == Producers::tasks) {
        tasks.push_back(rt.spawn(produce(tx, p)));
        continue;
      }
      threads.emplace_back([&rt, p, tx = tx] {
        for (int i = 0; i < kPerProducer; ++i) {
          if (tx.try_send({p, i})) continue;
          ASSERT_TRUE(rt.block_on(tx.send({p, i})));
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& t : tasks) EXPECT_TRUE(t.join_blocking().value());
    EXPECT_TRUE(eventually([&tx = tx] { return tx.capacity_left() == 4; }));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(consumer.join_blocking().value());
  }
}

}  // namespace
}  // namespace zorv_rt
