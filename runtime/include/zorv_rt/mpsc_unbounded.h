#pragma once
// Unbounded multi-producer, single-consumer channel. Sending never waits and works from any
// thread; the channel closes when the last (strong) sender goes. Weak senders do not keep
// it open and can be upgraded while a strong one lives.
//
// Threads: senders, shared or not, from any thread. The receiver is one consumer's: its calls
// come from one thread at a time (a task, wherever it runs), never from two at once.
//
// The receiver takes everything queued under one lock and hands it out from its own batch,
// and a send wakes the receiver only once until the receiver looks again: a burst costs the
// consumer one lock and one wake-up, not one of each per value. A receiver that waits parks
// on a waker of its own, so waiting allocates nothing.
//
//   auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<Event>();
//   tx.send(ev);                                  // std::expected<void, SendError<Event>>
//   while (auto ev = co_await rx.recv()) { ... }  // nullopt: closed and drained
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
  std::vector<T> queue;  // sent, not yet taken by the receiver; guarded by mu
  bool receiver_open = true;
  // The receiver's wakers were fired since it last looked at the queue: later sends need
  // not fire them again. Guarded by mu.
  bool receiver_notified = false;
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
    zorv_rt::detail::WakeBatch wake;
    {
      std::lock_guard lock(st_->mu);
      if (!st_->receiver_open) return std::unexpected(SendError<T>{std::move(value)});
      st_->queue.push_back(std::move(value));
      if (!st_->receiver_notified) {
        st_->rx_wakers.collect_locked(wake);
        st_->receiver_notified = true;
      }
    }
    wake.fire();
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
    std::vector<T> dropped;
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
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      switch (look()) {
        case Look::ready:
          co_return std::move(taken_[next_++]);
        case Look::closed:
          co_return std::nullopt;
        case Look::parked:
          co_await waker_->wait();
      }
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    if (next_ == taken_.size()) {
      if (auto nothing = take_queued()) return std::unexpected(*nothing);
    }
    T v = std::move(taken_[next_++]);
    return v;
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
    return taken_.size() - next_ + st_->queue.size();
  }
  bool is_empty() const { return len() == 0; }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->senders == 0 || !st_->receiver_open;
  }

  // Pollable source (recv / select).
  std::optional<PollOutput> poll_take() { return zorv_rt::detail::poll_output(try_recv()); }
  void add_waker(const zorv_rt::detail::WakerPtr& w) {
    std::lock_guard lock(st_->mu);
    st_->rx_wakers.add_locked(w);
    st_->receiver_notified = false;  // a new waiter hears of the next send
  }
  void remove_waker(const zorv_rt::detail::WakerPtr& w) { st_->rx_wakers.remove(w); }

 private:
  // A batch larger than this many bytes of values gives its room back once handed out, so
  // a burst does not keep its memory for the channel's life.
  static constexpr size_t kKeptBatchBytes = 64 * 1024;

  // Moves everything queued into the receiver's batch (the last one is all handed out); why
  // not, when nothing was queued. With `park`, a receiver that finds the channel empty and
  // open parks its waker in the same look, so no send falls between the two.
  std::optional<TryRecvError> take_queued(const zorv_rt::detail::WakerPtr* park = nullptr) {
    if (taken_.capacity() * sizeof(T) > kKeptBatchBytes) {
      std::vector<T>().swap(taken_);
    } else {
      taken_.clear();
    }
    next_ = 0;
    std::lock_guard lock(st_->mu);
    st_->receiver_notified = false;
    taken_.swap(st_->queue);
    if (!taken_.empty()) return std::nullopt;
    if (st_->senders == 0 || !st_->receiver_open) return TryRecvError::disconnected;
    if (park) {
      (*park)->reset();
      st_->rx_wakers.park_locked(*park);
    }
    return TryRecvError::empty;
  }

  enum class Look { ready, closed, parked };
  // Values ready in the batch, or none left to come, or none yet: then the receiver's own
  // waker is parked for the next send.
  Look look() {
    if (next_ < taken_.size()) return Look::ready;
    if (!waker_) waker_ = zorv_rt::detail::make_waker();
    auto nothing = take_queued(&waker_);
    if (!nothing) return Look::ready;
    return *nothing == TryRecvError::disconnected ? Look::closed : Look::parked;
  }

  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> st) : st_(std::move(st)) {}
  void swap(UnboundedReceiver& o) noexcept {
    std::swap(st_, o.st_);
    taken_.swap(o.taken_);
    std::swap(next_, o.next_);
    std::swap(waker_, o.waker_);
  }
  std::shared_ptr<detail::UnboundedState<T>> st_;
  // Taken from the queue in one go; values before next_ were handed out already.
  std::vector<T> taken_;
  size_t next_ = 0;
  zorv_rt::detail::WakerPtr waker_;  // the receiver's own, made at its first wait
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(st), UnboundedReceiver<T>(st)};
}

}  // namespace zorv_rt::mpsc
