#pragma once
// A fair asynchronous read/write lock: many readers or one writer, served in arrival
// order, so a queued writer holds back readers that come after it. Cancel-safe like
// AsyncMutex.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "zorv_rt/detail/semaphore.h"

namespace zorv_rt {

class AsyncRwLock {
  static constexpr size_t kMaxReaders = size_t(1) << 30;

  template <size_t Permits>
  class BasicGuard {
   public:
    BasicGuard(BasicGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    BasicGuard& operator=(BasicGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~BasicGuard() { unlock(); }
    void unlock() {
      if (l_) std::exchange(l_, nullptr)->sem_.release(Permits);
    }

   private:
    friend class AsyncRwLock;
    explicit BasicGuard(AsyncRwLock* l) : l_(l) {}
    AsyncRwLock* l_;
  };

 public:
  using ReadGuard = BasicGuard<1>;
  using WriteGuard = BasicGuard<kMaxReaders>;

  boost::asio::awaitable<ReadGuard> read() {
    co_await sem_.acquire(1);
    co_return ReadGuard(this);
  }
  boost::asio::awaitable<WriteGuard> write() {
    co_await sem_.acquire(kMaxReaders);
    co_return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!sem_.try_acquire(1)) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!sem_.try_acquire(kMaxReaders)) return std::nullopt;
    return WriteGuard(this);
  }

 private:
  detail::Semaphore sem_{kMaxReaders};
};

}  // namespace zorv_rt
