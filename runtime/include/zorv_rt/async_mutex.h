#pragma once
// A fair asynchronous mutex, for state a task keeps across waits (never a std::mutex there).
// Waiters get the lock in arrival order; a waiter cancelled while queued neither takes
// nor loses the lock.
//
//   auto guard = co_await mutex.lock();   // released when `guard` goes
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "zorv_rt/detail/semaphore.h"

namespace zorv_rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    // Releases early.
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->sem_.release(1);
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  boost::asio::awaitable<Guard> lock() {
    co_await sem_.acquire(1);
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!sem_.try_acquire(1)) return std::nullopt;
    return Guard(this);
  }
  bool is_locked() const { return sem_.available() == 0; }

 private:
  detail::Semaphore sem_{1};
};

}  // namespace zorv_rt
