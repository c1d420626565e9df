#pragma once
// A value that becomes known once: the first resolve wins, later ones are dropped.
#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>

#include "zorv_rt/oneshot.h"

namespace livekit::utils {

template <class T>
class Promise {
 public:
  Promise() {
    auto [tx, rx] = zorv_rt::oneshot::channel<T>();
    sender_.emplace(std::move(tx));
    receiver_.emplace(std::move(rx));
  }

  // True when this call resolved the promise.
  bool resolve(T value) {
    std::optional<zorv_rt::oneshot::Sender<T>> tx;
    {
      std::lock_guard lock(mutex_);
      if (!sender_) return false;
      tx.swap(sender_);
      result_ = value;
    }
    (void)std::move(*tx).send(std::move(value));
    return true;
  }

  // The value once known, without waiting.
  std::optional<T> try_result() const {
    std::lock_guard lock(mutex_);
    return result_;
  }

  // Waits until the value is known; nullopt if the promise is dropped unresolved.
  boost::asio::awaitable<std::optional<T>> result() {
    if (auto r = try_result()) co_return r;
    std::optional<zorv_rt::oneshot::Receiver<T>> rx;
    {
      std::lock_guard lock(mutex_);
      rx.swap(receiver_);
    }
    if (!rx) co_return try_result();  // another waiter holds the receiver; only the first waits
    auto got = co_await rx->recv();
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<zorv_rt::oneshot::Sender<T>> sender_;
  std::optional<zorv_rt::oneshot::Receiver<T>> receiver_;
  std::optional<T> result_;
};

}  // namespace livekit::utils
