#pragma once
// Bounded multi-producer, single-consumer channel: send waits for room, and waiting
// senders get room in arrival order. Closes when the last sender goes.
//
//   auto [tx, rx] = zorv_rt::mpsc::channel<Command>(8);
//   co_await tx.send(cmd);                  // std::expected<void, SendError<Command>>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zorv_rt/channel_errors.h"
#include "zorv_rt/detail/channel_core.h"
#include "zorv_rt/detail/semaphore.h"

namespace zorv_rt::mpsc {

template <class T>
class Receiver;

namespace detail {

using zorv_rt::detail::WakerPtr;

template <class T>
struct BoundedState : zorv_rt::detail::MultiSenderState {
  explicit BoundedState(size_t capacity) : room(capacity) {}
  zorv_rt::detail::Semaphore room;  // one permit per free slot
  std::deque<T> queue;
  bool receiver_open = true;

  // Queues a value for which a slot is already reserved.
  std::expected<void, SendError<T>> push(T value) {
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lock(mu);
      if (!receiver_open) {
        room.release(1);
        return std::unexpected(SendError<T>{std::move(value)});
      }
      queue.push_back(std::move(value));
      wake = rx_wakers.snapshot_locked();
    }
    zorv_rt::detail::wake_all(wake);
    return {};
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  // Waits for room, then queues. Fails, handing the value back, when the receiver is gone.
  // A send cancelled while it waits for room drops its value and takes no slot.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
    auto st = st_.shared();  // outlives this sender while it waits, without counting as one
    if (!co_await st->room.acquire(1)) co_return std::unexpected(SendError<T>{std::move(value)});
    co_return st->push(std::move(value));
  }

  std::expected<void, TrySendError<T>> try_send(T value) const {
    if (!st_->room.try_acquire(1)) {
      using K = typename TrySendError<T>::Kind;
      return std::unexpected(TrySendError<T>{st_->room.is_closed() ? K::closed : K::full, std::move(value)});
    }
    auto r = st_->push(std::move(value));
    if (!r) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(r.error().value)});
    return {};
  }

  bool is_closed() const { return st_->room.is_closed(); }
  size_t capacity_left() const { return st_->room.available(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Sender(std::shared_ptr<detail::BoundedState<T>> st) : st_(std::move(st)) {}
  zorv_rt::detail::SenderRef<detail::BoundedState<T>> st_;
};

template <class T>
class Receiver {
 public:
  using PollOutput = std::optional<T>;  // nullopt: closed and drained

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Receiver() {
    if (!st_) return;
    close();
    std::deque<T> dropped;
    std::lock_guard lock(st_->mu);
    dropped.swap(st_->queue);
  }

  boost::asio::awaitable<std::optional<T>> recv() { return zorv_rt::detail::poll_wait(*this); }

  std::expected<T, TryRecvError> try_recv() {
    std::optional<T> v;
    {
      std::lock_guard lock(st_->mu);
      if (st_->queue.empty())
        return std::unexpected(st_->senders == 0 || !st_->receiver_open ? TryRecvError::disconnected
                                                                        : TryRecvError::empty);
      v.emplace(std::move(st_->queue.front()));
      st_->queue.pop_front();
    }
    st_->room.release(1);
    return std::move(*v);
  }

  // Stops further sends (waiting senders fail); queued values can still be received.
  void close() {
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_open = false;
    }
    st_->room.close();
  }

  size_t len() const {
    std::lock_guard lock(st_->mu);
    return st_->queue.size();
  }

  std::optional<PollOutput> poll_take() { return zorv_rt::detail::poll_output(try_recv()); }
  void add_waker(const zorv_rt::detail::WakerPtr& w) { st_->rx_wakers.add(w); }
  void remove_waker(const zorv_rt::detail::WakerPtr& w) { st_->rx_wakers.remove(w); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Receiver(std::shared_ptr<detail::BoundedState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::BoundedState<T>> st_;
};

// A channel with room for `capacity` (at least 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto st = std::make_shared<detail::BoundedState<T>>(capacity ? capacity : 1);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace zorv_rt::mpsc
