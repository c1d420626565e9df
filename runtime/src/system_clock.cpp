/*
 * Runs timers against the steady clock on one detached thread. `wake_at` adds to a queue under the
 * mutex; the thread sleeps until the nearest deadline, takes what is due and fires it with the
 * mutex released, so a wake may set another timer. A deadline already reached is fired on the
 * calling thread instead.
 */
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "timer_queue.h"
#include "zorv_rt/clock.h"

namespace zorv_rt {
namespace {

// Fires the machine clock's timers from one thread, started on first use and kept for
// the life of the process.
class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }

  uint64_t wake_at(Instant deadline, detail::WakerPtr waker) override {
    if (deadline <= now()) {
      waker->wake();
      return 0;
    }
    std::lock_guard lock(mu_);
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { run(); }).detach();
    }
    bool earliest = timers_.empty() || deadline < timers_.next();
    uint64_t id = timers_.add(deadline, std::move(waker));
    // Only a new nearest deadline has to cut the thread's sleep short; it finds later ones when it
    // next looks at the queue.
    if (earliest) cv_.notify_one();
    return id;
  }

  void cancel_wake(uint64_t id) override {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    timers_.cancel(id);
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "zorv-timer");
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto next = timers_.next();
      if (now() < next) {
        cv_.wait_until(lock, next);
        // Starts over after waking, because the nearest timer may have changed or been cancelled
        // meanwhile.
        continue;
      }
      auto due = timers_.take_due(now());
      // From here on a cancel comes too late for the wakers already taken.
      lock.unlock();
      for (auto& w : due) w->wake();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool thread_started_ = false;
  detail::TimerQueue timers_;
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Never destroyed: its thread outlives static destruction.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace zorv_rt
