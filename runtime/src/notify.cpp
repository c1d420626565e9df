/*
 * Wakes waiting coroutines one at a time or all at once. A notification for one that finds the
 * queue empty is kept as a single permit, so repeated ones do not add up. A notification for all
 * stores no permit but raises an epoch, which each `Notified` compares with the value it was
 * created with. Waiters queue through `enable` or `add_waker`, `poll_take` consumes the result,
 * and wakers fire after the mutex is released.
 */
#include "zorv_rt/notify.h"

#include <algorithm>
#include <vector>

namespace zorv_rt {

struct Notify::Waiter {
  enum class By { none, one, all };
  By notified = By::none;
  bool queued = false;
  std::vector<detail::WakerPtr> wakers;
};

struct Notify::State {
  std::mutex mu;
  bool permit = false;
  uint64_t epoch = 0;  // notify_waiters() calls so far
  std::list<std::shared_ptr<Waiter>> queue;

  // Wakes the longest waiter or stores the permit; returns the wakers to fire.
  std::vector<detail::WakerPtr> notify_one_locked() {
    if (queue.empty()) {
      permit = true;
      return {};
    }
    auto w = queue.front();
    queue.pop_front();
    w->queued = false;
    w->notified = Waiter::By::one;
    return w->wakers;
  }
};

Notify::Notify() : st_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::vector<detail::WakerPtr> wake;
  {
    std::lock_guard lock(st_->mu);
    wake = st_->notify_one_locked();
  }
  detail::wake_all(wake);
}

void Notify::notify_waiters() {
  std::vector<detail::WakerPtr> wake;
  {
    std::lock_guard lock(st_->mu);
    ++st_->epoch;
    for (auto& w : st_->queue) {
      w->queued = false;
      w->notified = Waiter::By::all;
      wake.insert(wake.end(), w->wakers.begin(), w->wakers.end());
    }
    st_->queue.clear();
  }
  detail::wake_all(wake);
}

Notified Notify::notified() {
  std::lock_guard lock(st_->mu);
  // Fixing the epoch here means a `notify_waiters` call that comes before the wait still counts: a
  // `Notified` created at epoch 3 is ready once the epoch is 4.
  return Notified(st_, st_->epoch);
}

boost::asio::awaitable<void> Notify::wait() {
  auto n = notified();
  co_await n.wait();
}

Notified::Notified(std::shared_ptr<Notify::State> st, uint64_t epoch)
    : st_(std::move(st)), w_(std::make_shared<Notify::Waiter>()), epoch_(epoch) {}

Notified::~Notified() {
  if (!st_) return;
  std::vector<detail::WakerPtr> wake;
  {
    std::lock_guard lock(st_->mu);
    if (w_->queued) st_->queue.remove(w_);
    // This waiter was chosen but never took its notification, so it is passed to the next in the
    // queue or stored as the permit. One sent to all needs no passing on.
    if (w_->notified == Notify::Waiter::By::one && !done_) wake = st_->notify_one_locked();
  }
  detail::wake_all(wake);
}

void Notified::enable() {
  std::lock_guard lock(st_->mu);
  if (done_ || w_->queued || w_->notified != Notify::Waiter::By::none) return;
  // Already ready through the epoch, so it must not use up a permit that another waiter could
  // take.
  if (st_->epoch != epoch_) return;
  if (st_->permit) {
    st_->permit = false;
    w_->notified = Notify::Waiter::By::one;
    return;
  }
  w_->queued = true;
  st_->queue.push_back(w_);
}

std::optional<Notified::PollOutput> Notified::poll_take() {
  std::lock_guard lock(st_->mu);
  if (done_) return std::monostate{};
  bool ready = w_->notified != Notify::Waiter::By::none || st_->epoch != epoch_;
  if (!ready && !w_->queued && st_->permit) {
    st_->permit = false;
    ready = true;
  }
  if (!ready) return std::nullopt;
  if (w_->queued) {
    st_->queue.remove(w_);
    w_->queued = false;
  }
  done_ = true;
  return std::monostate{};
}

void Notified::add_waker(const detail::WakerPtr& w) {
  // Locks the mutex itself, so it has to run before the lock below is taken.
  enable();
  std::lock_guard lock(st_->mu);
  w_->wakers.push_back(w);
}

void Notified::remove_waker(const detail::WakerPtr& w) {
  std::lock_guard lock(st_->mu);
  std::erase(w_->wakers, w);
}

}  // namespace zorv_rt
