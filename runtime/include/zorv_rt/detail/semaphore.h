#pragma once
// A fair (first in, first out) asynchronous semaphore that hands out batches of permits.
// It backs AsyncMutex (1 permit) and AsyncRwLock (readers take 1, a writer takes them all).
//
// Cancel-safe: a waiter cancelled in the queue gives back what it was assigned so far, and
// one cancelled after its grant releases the permits at once, so no permit is lost or held.
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "zorv_rt/detail/waker.h"

namespace zorv_rt::detail {

class Semaphore {
 public:
  explicit Semaphore(size_t permits) : permits_(permits) {}

  bool try_acquire(size_t n);
  // True once `n` permits are held; false when the semaphore is closed first.
  boost::asio::awaitable<bool> acquire(size_t n);
  void release(size_t n);
  // Fails every waiter and every later acquire.
  void close();
  size_t available() const;
  bool is_closed() const;

 private:
  struct Waiter {
    size_t needed = 0;
    size_t assigned = 0;
    bool granted = false;
    bool closed = false;
    WakerPtr waker = make_waker();
  };
  using WaiterPtr = std::shared_ptr<Waiter>;
  struct Abandon;

  // Hands free permits to the queue head(s); returns the wakers to fire.
  std::vector<WakerPtr> grant_locked();

  mutable std::mutex mu_;
  size_t permits_;
  bool closed_ = false;
  std::list<WaiterPtr> queue_;
};

}  // namespace zorv_rt::detail
