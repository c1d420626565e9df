/*
 * Hands out permits to coroutines in order of arrival. A request that cannot be met at once joins
 * a queue, and `grant_locked` gives free permits to its head, in parts if need be, before a later
 * waiter gets some. Small requests therefore cannot starve a large one, and `try_acquire` fails
 * while anyone is queued. Wakers are collected under the mutex and fired after it is released.
 */
#include "zorv_rt/detail/semaphore.h"

#include <algorithm>

#include "zorv_rt/detail/poll_wait.h"

namespace zorv_rt::detail {

// Undoes a wait that ends without handing the permits to the caller (cancellation).
struct Semaphore::Abandon {
  Semaphore& sem;
  WaiterPtr w;
  bool dismissed = false;
  ~Abandon() {
    if (dismissed) return;
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lock(sem.mu_);
      // A granted waiter has left the queue and owns its full amount; one still waiting owns only
      // the part assigned so far.
      if (w->granted) {
        sem.permits_ += w->needed;
      } else {
        sem.queue_.remove(w);
        sem.permits_ += w->assigned;
      }
      w->assigned = 0;
      // The permits given back, or the removal of a large request at the head, may let the next
      // waiters through.
      wake = sem.grant_locked();
    }
    wake_all(wake);
  }
};

bool Semaphore::try_acquire(size_t n) {
  std::lock_guard lock(mu_);
  if (closed_ || !queue_.empty() || permits_ < n) return false;
  permits_ -= n;
  return true;
}

boost::asio::awaitable<bool> Semaphore::acquire(size_t n) {
  if (try_acquire(n)) co_return true;  // the common case allocates nothing
  auto w = std::make_shared<Waiter>();
  std::vector<WakerPtr> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return false;
    // Checked again, since permits may have been released after `try_acquire` dropped the lock.
    if (queue_.empty() && permits_ >= n) {
      permits_ -= n;
      co_return true;
    }
    w->needed = n;
    queue_.push_back(w);
    // Reserves what is free now: with 2 permits, an empty queue and `n` of 5, this waiter holds 2
    // and needs 3 more.
    wake = grant_locked();
  }
  wake_all(wake);
  Abandon abandon{*this, w};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (w->granted) {
        abandon.dismissed = true;
        co_return true;
      }
      if (w->closed) {
        abandon.dismissed = true;
        co_return false;
      }
    }
    co_await w->waker->wait();
    w->waker->reset();
  }
}

void Semaphore::release(size_t n) {
  std::vector<WakerPtr> wake;
  {
    std::lock_guard lock(mu_);
    permits_ += n;
    wake = grant_locked();
  }
  wake_all(wake);
}

void Semaphore::close() {
  std::vector<WakerPtr> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& w : queue_) {
      // Partly assigned permits go back to the count, so `available` stays right after closing.
      permits_ += w->assigned;
      w->assigned = 0;
      w->closed = true;
      wake.push_back(w->waker);
    }
    queue_.clear();
  }
  wake_all(wake);
}

size_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<WakerPtr> Semaphore::grant_locked() {
  std::vector<WakerPtr> wake;
  while (!queue_.empty() && permits_ > 0) {
    auto& head = queue_.front();
    size_t take = std::min(head->needed - head->assigned, permits_);
    head->assigned += take;
    permits_ -= take;
    if (head->assigned < head->needed) break;
    head->granted = true;
    wake.push_back(head->waker);
    queue_.pop_front();
  }
  return wake;
}

}  // namespace zorv_rt::detail
