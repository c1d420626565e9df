/*
 * Keeps a clock whose time moves only through `advance`, with a queue of timers that fire once
 * their deadline is reached. Wakers are called after the mutex is released, so a wake may call
 * back into the clock. The condition variable reports changes to the queue, which lets another
 * thread wait in real time until enough timers are pending.
 */
#include <condition_variable>
#include <mutex>

#include "timer_queue.h"
#include "zorv_rt/clock.h"

namespace zorv_rt {

struct ManualClock::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  Instant now{std::chrono::hours(1)};
  detail::TimerQueue timers;
};

ManualClock::ManualClock() : st_(std::make_unique<State>()) {}
ManualClock::~ManualClock() = default;

Instant ManualClock::now() const {
  std::lock_guard lock(st_->mu);
  return st_->now;
}

uint64_t ManualClock::wake_at(Instant deadline, detail::WakerPtr waker) {
  std::unique_lock lock(st_->mu);
  if (deadline <= st_->now) {
    lock.unlock();
    waker->wake();
    // Real ids start at 1, so cancelling 0 finds nothing.
    return 0;
  }
  uint64_t id = st_->timers.add(deadline, std::move(waker));
  st_->changed.notify_all();
  return id;
}

void ManualClock::cancel_wake(uint64_t id) {
  std::lock_guard lock(st_->mu);
  st_->timers.cancel(id);
  st_->changed.notify_all();
}

void ManualClock::advance(Duration by) {
  std::vector<detail::WakerPtr> due;
  {
    std::lock_guard lock(st_->mu);
    st_->now += by;
    due = st_->timers.take_due(st_->now);
    st_->changed.notify_all();
  }
  for (auto& w : due) w->wake();
}

size_t ManualClock::pending() const {
  std::lock_guard lock(st_->mu);
  return st_->timers.size();
}

bool ManualClock::wait_for_pending(size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(st_->mu);
  // Yields false if the limit passes with fewer than `count` timers.
  return st_->changed.wait_for(lock, real_limit, [&] { return st_->timers.size() >= count; });
}

}  // namespace zorv_rt
