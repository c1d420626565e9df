#pragma once
// Wakes tasks without sending data. notify_one() wakes the longest-waiting task, or stores
// one permit when none waits (several calls still store one). notify_waiters() wakes every
// task registered at that moment and stores nothing.
//
// To miss nothing between checking state and waiting, register first:
//   auto n = notify.notified();   // from here on notify_waiters() reaches `n`
//   n.enable();                   // from here on notify_one() can choose `n`
//   if (!done()) co_await n.wait();
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "zorv_rt/detail/poll_wait.h"

namespace zorv_rt {

class Notified;

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  // A registration for the next notification.
  Notified notified();
  // Shorthand for `co_await notified().wait()`.
  boost::asio::awaitable<void> wait();

  struct Waiter;
  struct State;

 private:
  std::shared_ptr<State> st_;
};

// One registration. Dropping it after notify_one() chose it, without having consumed the
// notification, passes the notification on, so none is lost to a cancelled waiter.
class Notified {
 public:
  using PollOutput = std::monostate;

  Notified(Notified&&) noexcept = default;
  Notified& operator=(Notified&&) = delete;
  ~Notified();

  // Joins the queue (or takes the stored permit) so that notify_one() can reach this.
  void enable();
  boost::asio::awaitable<void> wait() { co_await detail::poll_wait(*this); }

  std::optional<PollOutput> poll_take();
  void add_waker(const detail::WakerPtr& w);
  void remove_waker(const detail::WakerPtr& w);

 private:
  friend class Notify;
  Notified(std::shared_ptr<Notify::State> st, uint64_t epoch);
  std::shared_ptr<Notify::State> st_;
  std::shared_ptr<Notify::Waiter> w_;
  uint64_t epoch_;
  bool done_ = false;
};

}  // namespace zorv_rt
