#pragma once
// One value that changes; receivers see the latest and can wait for the next change.
//
//   auto [tx, rx] = zorv_rt::watch::channel<State>(State::idle);
//   tx.send(State::running);
//   if (co_await rx.changed()) use(rx.borrow_and_update());
//   co_await tx.closed();   // the last receiver is gone
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "zorv_rt/detail/channel_core.h"

namespace zorv_rt::watch {

enum class RecvError {
  closed,  // every sender is gone
};

template <class T>
class Sender;

namespace detail {

using zorv_rt::detail::WakerPtr;

template <class T>
struct State : zorv_rt::detail::MultiSenderState {
  explicit State(T v) : value(std::move(v)) {}
  T value;
  uint64_t version = 0;
  size_t receivers = 0;
  zorv_rt::detail::WakerList closed_wakers{mu};  // senders waiting for the last receiver to go

  void changed_locked(std::vector<WakerPtr>& wake) {
    ++version;
    wake = rx_wakers.snapshot_locked();
  }
};

// Pollable "no receiver is left", for Sender::receivers_gone() and select.
template <class T>
struct ReceiversGone {
  using PollOutput = std::monostate;
  std::shared_ptr<State<T>> st;
  std::optional<PollOutput> poll_take() {
    std::lock_guard lock(st->mu);
    if (st->receivers == 0) return PollOutput{};
    return std::nullopt;
  }
  void add_waker(const WakerPtr& w) { st->closed_wakers.add(w); }
  void remove_waker(const WakerPtr& w) { st->closed_wakers.remove(w); }
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  using PollOutput = std::expected<void, RecvError>;

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version != seen_;
  }
  // Waits for a value not yet seen and marks it seen; fails once every sender is gone
  // without a further change.
  boost::asio::awaitable<PollOutput> changed() { return zorv_rt::detail::poll_wait(*this); }

  std::optional<PollOutput> poll_take() {
    // Built in place: copying an expected<void, E> into the optional upsets GCC 12.
    std::optional<PollOutput> out;
    std::lock_guard lock(st_->mu);
    if (st_->version != seen_) {
      seen_ = st_->version;
      out.emplace();
    } else if (st_->senders == 0) {
      out.emplace(std::unexpect, RecvError::closed);
    }
    return out;
  }
  void add_waker(const detail::WakerPtr& w) { st_->rx_wakers.add(w); }
  void remove_waker(const detail::WakerPtr& w) { st_->rx_wakers.remove(w); }

 private:
  friend class Sender<T>;
  Receiver(std::shared_ptr<detail::State<T>> st, uint64_t seen) : st_(std::move(st)), seen_(seen) {}
  zorv_rt::detail::ReceiverRef<detail::State<T>> st_;
  uint64_t seen_ = 0;
};

template <class T>
class Sender {
 public:
  // Stores the value and tells the receivers; fails, storing nothing, when none is left.
  std::expected<void, T> send(T value) const {
    std::vector<detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->mu);
      if (st_->receivers == 0) return std::unexpected(std::move(value));
      st_->value = std::move(value);
      st_->changed_locked(wake);
    }
    zorv_rt::detail::wake_all(wake);
    return {};
  }
  // Stores the value whether or not anyone listens; returns the old one.
  T send_replace(T value) const {
    std::vector<detail::WakerPtr> wake;
    T old = [&] {
      std::lock_guard lock(st_->mu);
      T o = std::exchange(st_->value, std::move(value));
      st_->changed_locked(wake);
      return o;
    }();
    zorv_rt::detail::wake_all(wake);
    return old;
  }
  // Changes the value in place (under the channel's lock: keep `f` short) and tells the
  // receivers if `f` returns true.
  template <class F>
  bool send_if_modified(F&& f) const {
    std::vector<detail::WakerPtr> wake;
    bool modified;
    {
      std::lock_guard lock(st_->mu);
      modified = f(st_->value);
      if (modified) st_->changed_locked(wake);
    }
    zorv_rt::detail::wake_all(wake);
    return modified;
  }
  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  // A receiver that has seen the current value.
  Receiver<T> subscribe() const {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    return Receiver<T>(st_.shared(), st_->version);
  }
  size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }
  // Ready once no receiver is left (a later subscribe makes it wait again); a source for select.
  detail::ReceiversGone<T> receivers_gone() const { return {st_.shared()}; }
  // Completes once no receiver is left.
  boost::asio::awaitable<void> closed() const {
    detail::ReceiversGone<T> src{st_.shared()};
    co_await zorv_rt::detail::poll_wait(src);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  zorv_rt::detail::SenderRef<detail::State<T>> st_;
};

// The first receiver has seen `initial`.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto st = std::make_shared<detail::State<T>>(std::move(initial));
  Sender<T> tx(st);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace zorv_rt::watch
