#pragma once
// One handler slot: a mutex over one optional handler. Registering replaces (and drops) the
// handler before; a call runs the handler under the slot's mutex, so a handler must never
// touch its own slot.
#include <functional>
#include <mutex>
#include <utility>

namespace livekit::room {

template <typename... Args>
class HandlerSlot {
 public:
  using Handler = std::function<void(Args...)>;

  void set(Handler handler) {
    Handler old;
    std::lock_guard lock(mutex_);
    old = std::exchange(handler_, std::move(handler));
  }
  // Runs the handler, if any, under the slot's mutex; true when one ran.
  template <typename... A>
  bool call(A&&... args) {
    std::lock_guard lock(mutex_);
    if (!handler_) return false;
    handler_(std::forward<A>(args)...);
    return true;
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return !handler_;
  }
  // The slot's mutex, for callers that must decide under it (the mute forwarders).
  std::mutex& mutex() { return mutex_; }
  // Only with mutex() held.
  Handler& handler_locked() { return handler_; }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
};

}  // namespace livekit::room
