/*
 * Tests the async mutex and read-write lock from both sides: the test thread takes guards with the
 * try calls, while spawned tasks wait for theirs in coroutines. The usual course is to hold the
 * lock, let tasks queue, then release or abort and join. Tasks write ids to a shared log while
 * they hold the lock, so the log shows the order of the grants. Tests that expect a fixed order
 * run on a single worker.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "test_util.h"
#include "zorv_test/eventually.h"
#include "zorv_rt/async_mutex.h"
#include "zorv_rt/async_rwlock.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/time.h"

namespace zorv_rt {
namespace {

using namespace std::chrono_literals;
using zorv_test::eventually;
using testing::small_runtime;

// Tasks append on worker threads while the test thread reads, so both sides take the mutex, and
// get() returns a copy that stays valid after the lock is released.
struct Log {
  std::mutex mu;
  std::vector<int> order;
  void add(int v) {
    std::lock_guard lock(mu);
    order.push_back(v);
  }
  std::vector<int> get() {
    std::lock_guard lock(mu);
    return order;
  }
};

// The guard lives until the coroutine ends, so the id is logged with the lock held and the lock is
// released before a join returns.
asio::awaitable<void> take_mutex(AsyncMutex& m, Log& log, int id) {
  auto g = co_await m.lock();
  log.add(id);
}

TEST(AsyncMutex, ExcludesAcrossWaits) {
  Runtime rt(small_runtime());
  AsyncMutex m;
  int inside = 0, max_inside = 0;
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 20; ++i)
    hs.push_back(rt.spawn([](AsyncMutex& m, int& inside, int& max_inside) -> asio::awaitable<void> {
      for (int k = 0; k < 20; ++k) {
        auto g = co_await m.lock();
        // The counters are plain ints that only the lock protects. The sleep suspends the task
        // while it holds the guard, which gives the other tasks a chance to get in; one that did
        // would raise max_inside to 2.
        max_inside = std::max(max_inside, ++inside);
        co_await sleep(0ms);
        --inside;
      }
    }(m, inside, max_inside)));
  for (auto& h : hs) EXPECT_TRUE(h.join_blocking());
  EXPECT_EQ(max_inside, 1);
}

// One worker: tasks queue on the lock in the order they were spawned.
RuntimeOptions one_worker() {
  RuntimeOptions o;
  o.worker_threads = 1;
  return o;
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  Runtime rt(one_worker());
  AsyncMutex m;
  Log log;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 5; ++i) hs.push_back(rt.spawn(take_mutex(m, log, i)));
  // Gives the worker time to run the tasks up to their wait, so that the empty log shows them held
  // back.
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(log.get().empty());
  held->unlock();
  for (auto& h : hs) EXPECT_TRUE(h.join_blocking());
  EXPECT_EQ(log.get(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, AbortedWaiterNeitherTakesNorLosesTheLock) {
  Runtime rt(one_worker());
  AsyncMutex m;
  Log log;
  auto held = m.try_lock();
  auto first = rt.spawn(take_mutex(m, log, 1));
  auto second = rt.spawn(take_mutex(m, log, 2));
  std::this_thread::sleep_for(5ms);
  first.abort();
  EXPECT_TRUE(first.join_blocking().error().is_cancelled());
  // The first waiter is already gone here, so the release has to reach the second one.
  held->unlock();
  EXPECT_TRUE(second.join_blocking());
  EXPECT_EQ(log.get(), std::vector<int>{2});
  EXPECT_TRUE(m.try_lock());
}

// Aborts race with hand-overs: whatever the interleaving, the lock ends up free.
TEST(AsyncMutex, AbortRacingAHandOverNeverStrandsTheLock) {
  Runtime rt(small_runtime());
  AsyncMutex m;
  Log log;
  for (int round = 0; round < 200; ++round) {
    auto held = m.try_lock();
    ASSERT_TRUE(held) << round;
    auto a = rt.spawn(take_mutex(m, log, 1));
    auto b = rt.spawn(take_mutex(m, log, 2));
    std::thread releaser([&] { held->unlock(); });
    // The abort may land before, during or after the hand-over, so the result of a is ignored and
    // the log is not checked. What must hold is that b gets the lock in each round and that the
    // next try_lock succeeds.
    a.abort();
    releaser.join();
    (void)a.join_blocking();
    EXPECT_TRUE(b.join_blocking());
  }
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  Runtime rt(small_runtime());
  AsyncRwLock l;
  auto r1 = l.try_read();
  auto r2 = l.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(l.try_write());
  r1->unlock();
  r2->unlock();
  auto w = l.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(l.try_read());
}

TEST(AsyncRwLock, QueuedWriterHoldsBackLaterReadersAndItsAbortFreesThem) {
  Runtime rt(one_worker());
  AsyncRwLock l;
  Log log;
  auto reading = l.try_read();
  // The lambda captures nothing because the closure dies with this statement; the coroutine keeps
  // its parameters, and the references point to locals that outlive the join.
  auto writer = rt.spawn([](AsyncRwLock& l, Log& log) -> asio::awaitable<void> {
    auto g = co_await l.write();
    log.add(1);
  }(l, log));
  // Once the writer waits, newcomers queue behind it.
  EXPECT_TRUE(eventually([&] { return !l.try_read(); }));
  auto reader = rt.spawn([](AsyncRwLock& l, Log& log) -> asio::awaitable<void> {
    auto g = co_await l.read();
    log.add(2);
  }(l, log));
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(log.get().empty());
  writer.abort();
  EXPECT_TRUE(writer.join_blocking().error().is_cancelled());
  // The first read guard is still held, so this reader gets in by sharing as soon as the writer
  // has left the queue.
  EXPECT_TRUE(reader.join_blocking());
  EXPECT_EQ(log.get(), std::vector<int>{2});
}

TEST(AsyncRwLock, WriterAfterReadersInOrder) {
  Runtime rt(one_worker());
  AsyncRwLock l;
  Log log;
  auto w = l.try_write();
  auto read = [](AsyncRwLock& l, Log& log, int id) -> asio::awaitable<void> {
    auto g = co_await l.read();
    log.add(id);
  };
  auto write = [](AsyncRwLock& l, Log& log, int id) -> asio::awaitable<void> {
    auto g = co_await l.write();
    log.add(id);
  };
  auto a = rt.spawn(read(l, log, 1));
  auto b = rt.spawn(write(l, log, 2));
  // This reader arrives behind the writer, so it may not join the first reader: the log must read
  // 1, 2, 3 and not 1, 3, 2.
  auto c = rt.spawn(read(l, log, 3));
  std::this_thread::sleep_for(5ms);
  w->unlock();
  for (auto* h : {&a, &b, &c}) EXPECT_TRUE(h->join_blocking());
  EXPECT_EQ(log.get(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace zorv_rt
