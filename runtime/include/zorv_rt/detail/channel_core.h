#pragma once
// What the channels have in common: the wakers parked on one side, and the counts of
// senders (the last one to go closes a channel) and of receivers.
#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "zorv_rt/channel_errors.h"
#include "zorv_rt/detail/poll_wait.h"

namespace zorv_rt::detail {

// Wakers gathered under a lock, to fire once it is released. The first few are held in
// place, so waking a channel's one receiver allocates nothing.
class WakeBatch {
 public:
  void add(WakerPtr w) {
    if (in_place_count_ < in_place_.size())
      in_place_[in_place_count_++] = std::move(w);
    else
      more_.push_back(std::move(w));
  }
  void fire() {
    for (size_t i = 0; i < in_place_count_; ++i) in_place_[i]->wake();
    for (auto& w : more_) w->wake();
  }

 private:
  std::array<WakerPtr, 2> in_place_;
  size_t in_place_count_ = 0;
  std::vector<WakerPtr> more_;
};

// The wakers waiting on one side of a channel. Guarded by the channel's own mutex, so a
// registration and the state it waits for change together; fire a snapshot with wake_all
// only after that mutex is released.
class WakerList {
 public:
  explicit WakerList(std::mutex& mu) : mu_(mu) {}
  WakerList(const WakerList&) = delete;
  WakerList& operator=(const WakerList&) = delete;

  void add(const WakerPtr& w) {
    std::lock_guard lock(mu_);
    wakers_.push_back(w);
  }
  void remove(const WakerPtr& w) {
    std::lock_guard lock(mu_);
    std::erase(wakers_, w);
  }
  // Call with the mutex held.
  void add_locked(const WakerPtr& w) { wakers_.push_back(w); }
  // Parks the side's one consumer on its own waker until the next wake-up takes it out. A
  // consumer that stops waiting leaves it parked: one spare wake-up is harmless.
  void park_locked(const WakerPtr& w) { parked_ = w; }
  std::vector<WakerPtr> snapshot_locked() const { return wakers_; }
  void collect_locked(WakeBatch& batch) {
    for (auto& w : wakers_) batch.add(w);
    if (parked_) batch.add(std::move(parked_));
  }

 private:
  std::mutex& mu_;
  std::vector<WakerPtr> wakers_;
  WakerPtr parked_;
};

// Base of the state of a channel with any number of senders, counted by SenderRef.
struct MultiSenderState {
  mutable std::mutex mu;
  size_t senders = 1;  // the one a channel is created with
  WakerList rx_wakers{mu};
};

// How a CountedRef counts senders. The last one to go wakes the receiving side, so that it
// sees the channel closed.
struct SenderCount {
  static void add(MultiSenderState& st) {
    std::lock_guard lock(st.mu);
    ++st.senders;
  }
  static void release(MultiSenderState& st) {
    WakeBatch wake;
    {
      std::lock_guard lock(st.mu);
      if (--st.senders == 0) st.rx_wakers.collect_locked(wake);
    }
    wake.fire();
  }
};

// How a CountedRef counts receivers, for channels whose senders tell how many listen. In a
// channel whose senders can wait for the receivers to go (a `closed_wakers` list), the last
// one to go wakes them.
struct ReceiverCount {
  template <class State>
  static void add(State& st) {
    std::lock_guard lock(st.mu);
    ++st.receivers;
  }
  template <class State>
  static void release(State& st) {
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lock(st.mu);
      if (--st.receivers == 0) {
        if constexpr (requires { st.closed_wakers; }) wake = st.closed_wakers.snapshot_locked();
      }
    }
    wake_all(wake);
  }
};

// A hold on a channel's state that counts itself there: a copy counts one more holder and
// each one released counts one less. Moving it, or copying the bare pointer from shared(),
// counts nothing.
template <class State, class Count>
class CountedRef {
 public:
  // Takes over a holder already counted in `st`.
  explicit CountedRef(std::shared_ptr<State> st) : st_(std::move(st)) {}
  CountedRef(const CountedRef& o) : st_(o.st_) { Count::add(*st_); }
  CountedRef(CountedRef&&) noexcept = default;
  CountedRef& operator=(CountedRef o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~CountedRef() {
    if (st_) Count::release(*st_);
  }

  State* operator->() const { return st_.get(); }
  const std::shared_ptr<State>& shared() const { return st_; }

 private:
  std::shared_ptr<State> st_;
};

template <class State>
using SenderRef = CountedRef<State, SenderCount>;
template <class State>
using ReceiverRef = CountedRef<State, ReceiverCount>;

// An mpsc receiver's poll_take from its try_recv: the value; closed (an empty PollOutput)
// once disconnected; nothing yet while merely empty.
template <class T>
std::optional<std::optional<T>> poll_output(std::expected<T, TryRecvError> r) {
  if (r) return std::optional<T>(std::move(*r));
  std::optional<std::optional<T>> out;
  if (r.error() == TryRecvError::disconnected) out.emplace();
  return out;
}

}  // namespace zorv_rt::detail
