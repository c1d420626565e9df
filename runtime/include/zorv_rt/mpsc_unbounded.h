#pragma once
// Unbounded multi-producer, single-consumer channel. Sending never waits and works from any
// thread; the channel closes when the last (strong) sender goes. Weak senders do not keep
// it open and can be upgraded while a strong one lives.
//
// Threads: senders, shared or not, from any thread. The receiver is one consumer's: its calls
// come from one thread at a time (a task, wherever it runs), never from two at once.
//
// Senders on different threads queue into different lanes, each under a lock of its own, so
// they do not sleep on each other's lock. Every value takes a ticket from one counter as it
// goes in, and the receiver hands values out in ticket order and never past a ticket it has
// not seen yet: a send that happened before another (the same task, also after it moved to
// another thread) is received first, as through one queue. The receiver takes a lane's
// values in one go, and a send wakes the receiver only when it said it waits, once until it
// says so again: a burst costs the consumer one lock per lane and one wake-up, not one of
// each per value. A receiver that waits parks on a waker of its own, so waiting allocates
// nothing.
//
//   auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<Event>();
//   tx.send(ev);                                  // std::expected<void, SendError<Event>>
//   while (auto ev = co_await rx.recv()) { ... }  // nullopt: closed and drained
#include <array>
#include <atomic>
#include <cstdint>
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

inline constexpr size_t kLanes = 8;

// The lane this thread sends into: threads take lanes in turn as they first send, so a few
// busy threads get one each.
inline size_t this_threads_lane() {
  static std::atomic<size_t> next{0};
  thread_local const size_t lane = next.fetch_add(1, std::memory_order_relaxed) % kLanes;
  return lane;
}

template <class T>
struct Ticketed {
  uint64_t ticket;
  T value;
};

template <class T>
struct alignas(64) Lane {
  std::mutex mu;
  std::vector<Ticketed<T>> queue;  // guarded by mu
  // Something is queued: the receiver looks only into lanes that say so. Set under mu.
  std::atomic<bool> filled{false};
};

template <class T>
struct UnboundedState : zorv_rt::detail::MultiSenderState {
  std::array<Lane<T>, kLanes> lanes;
  // On a line of its own: every send moves it, and the flags below are read by every send.
  alignas(64) std::atomic<uint64_t> next_ticket{0};
  // Written under mu; senders read it under their lane's lock, and closing walks every lane
  // after clearing it, so no send that saw it set is still going on once a close returns.
  alignas(64) std::atomic<bool> receiver_open{true};
  // The receiver's wakers wait for the next send. Set by the receiver after it parked a
  // waker, cleared by the one send that fires them. A send reads it after taking its
  // ticket and the receiver reads the ticket counter after setting it: either the send
  // sees the receiver waiting, or the receiver sees the ticket.
  std::atomic<bool> receiver_waits{false};
  zorv_rt::detail::WakerList closed_wakers{mu};  // senders waiting for the receiver to go

  void wake_receiver() {
    zorv_rt::detail::WakeBatch wake;
    {
      std::lock_guard lock(mu);
      rx_wakers.collect_locked(wake);
    }
    wake.fire();
  }
};

// Pollable "the receiver is gone" for UnboundedSender::closed().
template <class T>
struct ClosedSource {
  using PollOutput = std::monostate;
  std::shared_ptr<UnboundedState<T>> st;
  std::optional<PollOutput> poll_take() {
    std::lock_guard lock(st->mu);
    if (!st->receiver_open.load(std::memory_order_relaxed)) return PollOutput{};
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
    auto& lane = st_->lanes[detail::this_threads_lane()];
    bool wake = false;
    {
      std::lock_guard lock(lane.mu);
      if (!st_->receiver_open.load(std::memory_order_relaxed))
        return std::unexpected(SendError<T>{std::move(value)});
      // The ticket is taken once the value is in, so a move that throws leaves no gap, and
      // under the lane's lock, so whoever sees the ticket finds the value once it has that
      // lock.
      lane.queue.emplace_back(0, std::move(value));
      lane.queue.back().ticket = st_->next_ticket.fetch_add(1, std::memory_order_seq_cst);
      if (!lane.filled.load(std::memory_order_relaxed)) lane.filled.store(true, std::memory_order_relaxed);
      wake = st_->receiver_waits.load(std::memory_order_seq_cst) &&
             st_->receiver_waits.exchange(false, std::memory_order_acq_rel);
    }
    if (wake) st_->wake_receiver();
    return {};
  }

  bool is_closed() const { return !st_->receiver_open.load(std::memory_order_acquire); }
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
    stop_sends();
    for (auto& lane : st_->lanes) {
      std::vector<Ticketed> dropped;
      std::lock_guard lock(lane.mu);
      dropped.swap(lane.queue);
    }
  }

  // The next value; nullopt once every sender is gone and the queue is empty.
  // Cancel-safe: a cancelled recv takes nothing.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      size_t lane = lane_in_turn(false);
      if (lane != kNone) co_return pop(lane);
      if (!waker_) waker_ = zorv_rt::detail::make_waker();
      bool ended;
      {
        std::lock_guard lock(st_->mu);
        waker_->reset();
        st_->rx_wakers.park_locked(waker_);
        ended = ended_locked();
      }
      lane = lane_in_turn(wait_for_send());
      if (lane != kNone) co_return pop(lane);
      switch (look_after_end(lane, ended)) {
        case Look::value:
          co_return pop(lane);
        case Look::ended:
          co_return std::nullopt;
        case Look::nothing:
          break;
      }
      co_await waker_->wait();
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    size_t lane = kNone;
    switch (look(lane)) {
      case Look::value:
        return pop(lane);
      case Look::ended:
        return std::unexpected(TryRecvError::disconnected);
      case Look::nothing:
        break;
    }
    return std::unexpected(TryRecvError::empty);
  }

  // Stops further sends; values already queued can still be received.
  void close() { stop_sends(); }

  size_t len() const {
    size_t n = 0;
    for (size_t i = 0; i < detail::kLanes; ++i) n += taken_[i].size() - at_[i];
    for (auto& lane : st_->lanes) {
      std::lock_guard lock(lane.mu);
      n += lane.queue.size();
    }
    return n;
  }
  bool is_empty() const { return len() == 0; }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return ended_locked();
  }

  // Pollable source (recv / select).
  std::optional<PollOutput> poll_take() {
    size_t lane = kNone;
    auto found = look(lane);
    // Empty: say again that a send should wake us (a wake-up that brought nothing in turn
    // took the flag with it), then look once more.
    if (found == Look::nothing) found = look(lane, wait_for_send());
    std::optional<PollOutput> out;
    if (found == Look::value)
      out.emplace(std::in_place, pop(lane));
    else if (found == Look::ended)
      out.emplace();
    return out;
  }
  void add_waker(const zorv_rt::detail::WakerPtr& w) {
    {
      std::lock_guard lock(st_->mu);
      st_->rx_wakers.add_locked(w);
    }
    (void)wait_for_send();
  }
  void remove_waker(const zorv_rt::detail::WakerPtr& w) { st_->rx_wakers.remove(w); }

 private:
  using Ticketed = detail::Ticketed<T>;
  // A lane's batch larger than this many bytes of values gives its room back once handed
  // out, so a burst does not keep its memory for the channel's life.
  static constexpr size_t kKeptBatchBytes = 64 * 1024;

  bool ended_locked() const {
    return st_->senders == 0 || !st_->receiver_open.load(std::memory_order_relaxed);
  }

  // Says that the receiver waits for the next send. True when a value was sent that the
  // receiver has not handed out yet: lane_in_turn(true) then finds it.
  bool wait_for_send() {
    st_->receiver_waits.store(true, std::memory_order_seq_cst);
    return st_->next_ticket.load(std::memory_order_seq_cst) != next_ticket_;
  }

  static constexpr size_t kNone = detail::kLanes;
  enum class Look {
    value,    // the value in turn is at the head of a lane's batch
    nothing,  // not yet
    ended,    // every sender is gone or the receiver closed, and every value sent is taken
  };

  // What there is, and with a value, the lane whose batch holds it. With `every_lane`,
  // looks into every lane under its lock, also those that do not say they hold something.
  Look look(size_t& lane, bool every_lane = false) {
    lane = lane_in_turn(every_lane);
    if (lane != kNone) return Look::value;
    bool ended;
    {
      std::lock_guard lock(st_->mu);
      ended = ended_locked();
    }
    return look_after_end(lane, ended);
  }

  // Once `ended` (no sender left, or the receiver closed), no send starts any more and none
  // is still going on: the lanes hold the rest, and the channel ends after them.
  Look look_after_end(size_t& lane, bool ended) {
    if (!ended) return Look::nothing;
    take_lanes(true);
    lane = batch_in_turn();
    if (lane != kNone) return Look::value;
    for (size_t i = 0; i < detail::kLanes; ++i)
      if (at_[i] < taken_[i].size()) return Look::nothing;
    return Look::ended;
  }

  // The lane whose batch holds the value in turn, taking the lanes' values over when the
  // batches do not; with `every_lane`, also from the lanes that do not say yet that they
  // hold something (a value still under its sender's lock). kNone when it is not in.
  size_t lane_in_turn(bool every_lane) {
    if (size_t i = batch_in_turn(); i != kNone) return i;
    take_lanes(false);
    if (size_t i = batch_in_turn(); i != kNone) return i;
    if (!every_lane) return kNone;
    take_lanes(true);
    return batch_in_turn();
  }

  // Each batch is in ticket order, so the value in turn can only be at the head of one;
  // most of the time it is in the batch the last one came from.
  size_t batch_in_turn() {
    if (in_turn(current_)) return current_;
    for (size_t i = 0; i < detail::kLanes; ++i)
      if (in_turn(i)) return current_ = i;
    return kNone;
  }
  bool in_turn(size_t i) const { return at_[i] < taken_[i].size() && taken_[i][at_[i]].ticket == next_ticket_; }
  T pop(size_t lane) {
    ++next_ticket_;
    return std::move(taken_[lane][at_[lane]++].value);
  }

  // Takes over the values of every lane whose last batch was all handed out (a lane with
  // values left in its batch cannot hold the next in turn: those left come before).
  void take_lanes(bool every_lane) {
    for (size_t i = 0; i < detail::kLanes; ++i) {
      auto& mine = taken_[i];
      if (at_[i] < mine.size()) continue;
      auto& lane = st_->lanes[i];
      if (!every_lane && !lane.filled.load(std::memory_order_relaxed)) continue;
      if (mine.capacity() * sizeof(Ticketed) > kKeptBatchBytes)
        std::vector<Ticketed>().swap(mine);
      else
        mine.clear();
      at_[i] = 0;
      std::lock_guard lock(lane.mu);
      mine.swap(lane.queue);
      lane.filled.store(false, std::memory_order_relaxed);
    }
  }

  void stop_sends() {
    std::vector<zorv_rt::detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_open.store(false, std::memory_order_relaxed);
      wake = st_->closed_wakers.snapshot_locked();
    }
    // A send that saw the channel open finishes under its lane's lock: once past every
    // lane, none is left to come.
    for (auto& lane : st_->lanes) std::lock_guard lock(lane.mu);
    zorv_rt::detail::wake_all(wake);
  }

  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> st) : st_(std::move(st)) {}
  void swap(UnboundedReceiver& o) noexcept {
    std::swap(st_, o.st_);
    std::swap(next_ticket_, o.next_ticket_);
    taken_.swap(o.taken_);
    std::swap(at_, o.at_);
    std::swap(current_, o.current_);
    std::swap(waker_, o.waker_);
  }
  std::shared_ptr<detail::UnboundedState<T>> st_;
  uint64_t next_ticket_ = 0;  // the ticket to hand out next
  // Each lane's last batch taken over, handed out up to at_; its room goes back to the lane
  // with the next take.
  std::array<std::vector<Ticketed>, detail::kLanes> taken_;
  std::array<size_t, detail::kLanes> at_{};
  size_t current_ = 0;  // the batch the last value came from
  zorv_rt::detail::WakerPtr waker_;  // the receiver's own, made at its first wait
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(st), UnboundedReceiver<T>(st)};
}

}  // namespace zorv_rt::mpsc
