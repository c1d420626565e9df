#pragma once
// Bounded multi-producer, single-consumer channel: send waits for room, and waiting
// senders get room in arrival order. Closes when the last sender goes.
//
//   auto [tx, rx] = zorv_rt::mpsc::channel<Command>(8);
//   co_await tx.send(cmd);                  // std::expected<void, SendError<Command>>
//
// Any thread may send; one task receives. Each operation takes the channel's mutex once, and
// a send or receive that need not wait allocates nothing. A send cancelled while it waits
// for room drops its value and takes no slot.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zorv_rt/channel_errors.h"
#include "zorv_rt/detail/channel_core.h"
#include "zorv_rt/detail/ring_buffer.h"

namespace zorv_rt::mpsc {

template <class T>
class Receiver;

namespace detail {

using zorv_rt::detail::WakeBatch;
using zorv_rt::detail::WakerPtr;

// A send waiting for room: a node of the channel's queue of waiting senders, kept in the
// sending coroutine's frame. Fields guarded by the channel's mutex.
struct RoomWaiter {
  enum class State { queued, granted, closed, done };
  State state = State::queued;
  RoomWaiter* prev = nullptr;
  RoomWaiter* next = nullptr;
  WakerPtr waker = zorv_rt::detail::make_waker();
};

enum class Push { sent, full, closed };

// The receiver takes every queued value at once into a batch of its own and then pops from
// it without the lock, so senders and the receiver seldom meet on the mutex. A value in the
// batch holds its slot until it is received; `consumed` frees those slots. Whoever makes
// room (the receiver through `consumed`) or waits for it (a sender through `has_waiters`)
// writes its flag before reading the other's, so one of the two sees the other and the
// room goes to the waiting senders under the mutex.
template <class T>
struct BoundedState : zorv_rt::detail::MultiSenderState {
  explicit BoundedState(size_t room) : capacity(room), queue(room), batch(room) {}

  const size_t capacity;
  // Guarded by mu:
  zorv_rt::detail::RingBuffer<T> queue;
  size_t reserved = 0;  // slots handed to woken senders that have not queued their value yet
  size_t in_batch = 0;  // values the receiver took into its batch at its last refill
  size_t consumed_seen = 0;  // `consumed` as last read; the room it shows is never too much
  bool receiver_open = true;
  RoomWaiter* first_waiter = nullptr;  // the senders waiting for room, oldest first
  RoomWaiter* last_waiter = nullptr;
  // On a cache line of their own, away from what senders write on every send:
  // whether first_waiter is set (written under mu, read by the receiver without it),
  alignas(64) std::atomic<bool> has_waiters{false};
  // and what is the receiver's alone.
  zorv_rt::detail::RingBuffer<T> batch;
  std::atomic<size_t> consumed{0};  // values received from the batch (written without mu)

  // Queues `value` (moved from only when sent) unless the receiver is gone, or there is no
  // room for a newcomer: full, or older senders wait. With `w`, a sender finding no room
  // joins the waiting senders.
  Push try_push(T& value, RoomWaiter* w = nullptr) {
    WakeBatch wake;
    Push result = Push::sent;
    {
      std::lock_guard lock(mu);
      if (!receiver_open) return Push::closed;
      if (first_waiter || !has_room_locked()) result = w ? join_locked(*w, wake) : Push::full;
      if (result == Push::sent) push_locked(value, wake);
    }
    wake.fire();
    return result;
  }

  // After `w` was woken: queues the value into the slot handed to it; full while it waits.
  Push finish_wait(T& value, RoomWaiter& w) {
    WakeBatch wake;
    {
      std::lock_guard lock(mu);
      if (w.state == RoomWaiter::State::queued) return Push::full;
      const bool granted = w.state == RoomWaiter::State::granted;
      w.state = RoomWaiter::State::done;
      if (!granted) return Push::closed;
      --reserved;
      if (!receiver_open) return Push::closed;
      push_locked(value, wake);
    }
    wake.fire();
    return Push::sent;
  }

  // A wait that ends without queueing (cancelled): it leaves the queue, or the slot handed
  // to it goes to the next waiting sender.
  void abandon(RoomWaiter& w) {
    WakeBatch wake;
    {
      std::lock_guard lock(mu);
      if (w.state == RoomWaiter::State::queued) unlink_locked(w);
      if (w.state == RoomWaiter::State::granted) {
        --reserved;
        grant_locked(wake);
      }
      w.state = RoomWaiter::State::done;
    }
    wake.fire();
  }

  // The receiver's: the oldest value. Its slot is free at once, and goes to the oldest
  // waiting sender if there is one.
  std::expected<T, TryRecvError> pop() {
    if (batch.empty()) {
      std::lock_guard lock(mu);
      if (queue.empty())
        return std::unexpected(senders == 0 || !receiver_open ? TryRecvError::disconnected : TryRecvError::empty);
      batch.swap(queue);  // the batch is empty and every slot it held is free
      in_batch = batch.size();
      consumed.store(0);
      consumed_seen = 0;
    }
    std::expected<T, TryRecvError> value(batch.pop_front());
    consumed.fetch_add(1);
    if (has_waiters.load()) {
      WakeBatch wake;
      {
        std::lock_guard lock(mu);
        grant_locked(wake);
      }
      wake.fire();
    }
    return value;
  }

  // Stops further sends; the waiting senders fail.
  void close() {
    WakeBatch wake;
    {
      std::lock_guard lock(mu);
      receiver_open = false;
      for (RoomWaiter* w = first_waiter; w; w = w->next) {
        w->state = RoomWaiter::State::closed;
        wake.add(w->waker);
      }
      first_waiter = last_waiter = nullptr;
      has_waiters.store(false);
    }
    wake.fire();
  }

  bool is_closed() const {
    std::lock_guard lock(mu);
    return !receiver_open;
  }
  size_t room() {
    std::lock_guard lock(mu);
    consumed_seen = consumed.load();
    return room_locked();
  }
  size_t waiting() const {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (RoomWaiter* w = first_waiter; w; w = w->next) ++n;
    return n;
  }
  // The receiver's.
  size_t len() const {
    std::lock_guard lock(mu);
    return queue.size() + batch.size();
  }

 private:
  size_t room_locked() const { return capacity - queue.size() - reserved - (in_batch - consumed_seen); }
  // Reads `consumed` again only when the room last seen is used up.
  bool has_room_locked() {
    if (room_locked() > 0) return true;
    consumed_seen = consumed.load();
    return room_locked() > 0;
  }
  // Queues `w` last among the waiting senders; sent if it gets a slot at once (the room
  // the receiver made while the others were not yet woken).
  Push join_locked(RoomWaiter& w, WakeBatch& wake) {
    link_locked(w);
    grant_locked(wake);
    if (w.state != RoomWaiter::State::granted) return Push::full;
    w.state = RoomWaiter::State::done;
    --reserved;
    return Push::sent;
  }
  // Hands the free slots to the oldest waiting senders.
  void grant_locked(WakeBatch& wake) {
    consumed_seen = consumed.load();
    while (first_waiter && room_locked() > 0) {
      RoomWaiter& w = *first_waiter;
      unlink_locked(w);
      w.state = RoomWaiter::State::granted;
      ++reserved;
      wake.add(w.waker);
    }
  }
  void push_locked(T& value, WakeBatch& wake) {
    // The receiver waits only after it found the queue empty, so only the first value
    // needs to wake it.
    if (queue.empty()) rx_wakers.collect_locked(wake);
    queue.push_back(std::move(value));
  }
  void link_locked(RoomWaiter& w) {
    w.prev = last_waiter;
    (last_waiter ? last_waiter->next : first_waiter) = &w;
    last_waiter = &w;
    has_waiters.store(true);
  }
  void unlink_locked(RoomWaiter& w) {
    (w.prev ? w.prev->next : first_waiter) = w.next;
    (w.next ? w.next->prev : last_waiter) = w.prev;
    w.prev = w.next = nullptr;
    if (!first_waiter) has_waiters.store(false);
  }
};

// A sender's place among the waiting senders, left when the send ends without queueing.
template <class T>
struct RoomWait {
  explicit RoomWait(BoundedState<T>& state) : st(state) {}
  RoomWait(const RoomWait&) = delete;
  RoomWait& operator=(const RoomWait&) = delete;
  ~RoomWait() {
    if (!settled) st.abandon(node);
  }

  BoundedState<T>& st;
  RoomWaiter node;
  bool settled = false;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  // Waits for room, then queues. Fails, handing the value back, when the receiver is gone.
  // A send cancelled while it waits for room drops its value and takes no slot.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
    auto pushed = st_->try_push(value);
    if (pushed == detail::Push::full) {
      auto st = st_.shared();  // outlives this sender while it waits, without counting as one
      detail::RoomWait<T> wait(*st);
      pushed = st->try_push(value, &wait.node);
      while (pushed == detail::Push::full) {
        co_await wait.node.waker->wait();
        wait.node.waker->reset();
        pushed = st->finish_wait(value, wait.node);
      }
      wait.settled = true;
    }
    if (pushed == detail::Push::closed) co_return std::unexpected(SendError<T>{std::move(value)});
    co_return std::expected<void, SendError<T>>();
  }

  std::expected<void, TrySendError<T>> try_send(T value) const {
    using K = typename TrySendError<T>::Kind;
    switch (st_->try_push(value)) {
      case detail::Push::sent:
        return {};
      case detail::Push::full:
        return std::unexpected(TrySendError<T>{K::full, std::move(value)});
      case detail::Push::closed:
        break;
    }
    return std::unexpected(TrySendError<T>{K::closed, std::move(value)});
  }

  bool is_closed() const { return st_->is_closed(); }
  size_t capacity_left() const { return st_->room(); }
  size_t waiting_senders_for_testing() const { return st_->waiting(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Sender(std::shared_ptr<detail::BoundedState<T>> st) : st_(std::move(st)) {}
  zorv_rt::detail::SenderRef<detail::BoundedState<T>> st_;
};

// Used by one task (or thread) at a time.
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
    zorv_rt::detail::RingBuffer<T> dropped(0), dropped_batch(0);
    dropped_batch.swap(st_->batch);
    std::lock_guard lock(st_->mu);
    dropped.swap(st_->queue);
  }

  boost::asio::awaitable<std::optional<T>> recv() { return zorv_rt::detail::poll_wait(*this); }

  std::expected<T, TryRecvError> try_recv() { return st_->pop(); }

  // Stops further sends (waiting senders fail); queued values can still be received.
  void close() { st_->close(); }

  size_t len() const { return st_->len(); }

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
