#pragma once
// A value behind its own blocking mutex, reached only through `with`, which holds the lock for the
// duration of one look-up or update. Never call `with` across a co_await.
#include <mutex>
#include <utility>

namespace zorv_call::session {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  // For the few places that must nest two locks in the session's order.
  std::mutex& mutex() const { return mutex_; }
  T& value_locked() { return value_; }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace zorv_call::session
