#pragma once
// Unbounded multi-producer, single-consumer channel. Sending never waits and works from any
// thread; the channel closes when the last (strong) sender goes. Weak senders do not keep
// it open and can be upgraded while a strong one lives.
//
//   auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<Event>();
//   tx.send(ev);                                  // std::expected<void, SendError<Event>>
//   while (auto ev = co_await rx.recv()) { ... }  // nullopt: closed and drained
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zorv_rt/channel_errors.h"
#include "zorv_rt/detail/channel_core.h"

namespace zorv_rt::mpsc {

template <class T>
class UnboundedReceiver;
template <class T>
class WeakUnboundedSender;

namespace detail {

using zorv_rt::detail::WakerPtr;

template <class T>
struct UnboundedState : zorv_rt::detail::MultiSenderState {
  std::deque<T> queue;
  bool receiver_open = true;
  zorv_rt::detail::WakerList closed_wakers{mu};  // senders waiting for the receiver to go
};

// Pollable "the receiver is gone" for UnboundedSender::closed().
template <class T>
struct ClosedSource {
  using PollOutput = std::monostate;
  std::shared_ptr<UnboundedState<T>> st;
  std::optional<PollOutput> poll_take() {
    std::lock_guard lock(st->mu);
    if (!st->receiver_open) return PollOutput{};
    return std::nullopt;
  }
  void add_waker(const WakerPtr& w) { st->closed_wakers.add(w); }
  void remove_waker(const WakerPtr& w) { st->closed_wakers.remove(w); }
};

}  // namespace detail

template <class T>
class UnboundedSender {
 public:
  // Queues `value`; fails, handing it back, once the receiver is gone or closed.
  std::expected<void, SendError<T>> send(T value) const {
    std::vector<zorv_rt::detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->mu);
      if (!st_->receiver_open) return std::unexpected(SendError<T>{std::move(value)});
      st_->queue.push_back(std::move(value));
      wake = st_->rx_wakers.snapshot_locked();
    }
    zorv_rt::detail::wake_all(wake);
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->receiver_open;
  }
  // Completes once the receiver is gone or closed.
  boost::asio::awaitable<void> closed() const {
    detail::ClosedSource<T> src{st_.shared()};
    co_await zorv_rt::detail::poll_wait(src);
  }
  WeakUnboundedSender<T> downgrade() const { return WeakUnboundedSender<T>(st_.shared()); }
  bool same_channel(const UnboundedSender& o) const { return st_.shared() == o.st_.shared(); }

 private:
  friend class WeakUnboundedSender<T>;
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> st) : st_(std::move(st)) {}
  zorv_rt::detail::SenderRef<detail::UnboundedState<T>> st_;
};

template <class T>
class WeakUnboundedSender {
 public:
  // A strong sender while any strong sender lives; nullopt after the channel closed.
  std::optional<UnboundedSender<T>> upgrade() const {
    std::lock_guard lock(st_->mu);
    if (st_->senders == 0) return std::nullopt;
    ++st_->senders;
    return UnboundedSender<T>(st_);
  }

 private:
  friend class UnboundedSender<T>;
  explicit WeakUnboundedSender(std::shared_ptr<detail::UnboundedState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::UnboundedState<T>> st_;
};

template <class T>
class UnboundedReceiver {
 public:
  using PollOutput = std::optional<T>;  // nullopt: closed and drained

  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& o) noexcept {
    UnboundedReceiver(std::move(o)).swap(*this);
    return *this;
  }
  // Queued values are dropped with the receiver; later sends fail.
  ~UnboundedReceiver() {
    if (!st_) return;
    std::deque<T> dropped;
    std::vector<zorv_rt::detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_open = false;
      dropped.swap(st_->queue);
      wake = st_->closed_wakers.snapshot_locked();
    }
    zorv_rt::detail::wake_all(wake);
  }

  // The next value; nullopt once every sender is gone and the queue is empty.
  // Cancel-safe: a cancelled recv takes nothing.
  boost::asio::awaitable<std::optional<T>> recv() { return zorv_rt::detail::poll_wait(*this); }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(st_->mu);
    if (!st_->queue.empty()) {
      T v = std::move(st_->queue.front());
      st_->queue.pop_front();
      return v;
    }
    return std::unexpected(st_->senders == 0 || !st_->receiver_open ? TryRecvError::disconnected : TryRecvError::empty);
  }

  // Stops further sends; values already queued can still be received.
  void close() {
    std::vector<zorv_rt::detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_open = false;
      wake = st_->closed_wakers.snapshot_locked();
    }
    zorv_rt::detail::wake_all(wake);
  }

  size_t len() const {
    std::lock_guard lock(st_->mu);
    return st_->queue.size();
  }
  bool is_empty() const { return len() == 0; }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->senders == 0 || !st_->receiver_open;
  }

  // Pollable source (recv / select).
  std::optional<PollOutput> poll_take() { return zorv_rt::detail::poll_output(try_recv()); }
  void add_waker(const zorv_rt::detail::WakerPtr& w) { st_->rx_wakers.add(w); }
  void remove_waker(const zorv_rt::detail::WakerPtr& w) { st_->rx_wakers.remove(w); }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> st) : st_(std::move(st)) {}
  void swap(UnboundedReceiver& o) noexcept { std::swap(st_, o.st_); }
  std::shared_ptr<detail::UnboundedState<T>> st_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(st), UnboundedReceiver<T>(st)};
}

}  // namespace zorv_rt::mpsc
