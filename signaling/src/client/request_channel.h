/*
 * Moves values between coroutines through a queue that both ends share by shared_ptr. Sending and
 * receiving wait through poll_wait, which works on an object with poll_take, add_waker and
 * remove_waker. A change that may unblock the other end copies that end's wakers under the mutex
 * and wakes them after unlocking, so a woken party does not run into a lock still held. Start with
 * bounded_channel and copy the sender for more producers; the receiver can be moved but not
 * copied.
 */
#pragma once
// The bounded first-in, first-out channel between a stream's senders and its send task:
// a send waits while `capacity` commands are queued; the channel ends for the receiver when
// the last sender goes, and for senders when the receiver goes (their command comes back).
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zorv_rt/detail/poll_wait.h"
#include "zorv_rt/detail/waker.h"

namespace livekit::signal_client::detail {

// The mutex guards the other fields, apart from capacity, which stays as constructed.
template <class T>
struct BoundedState {
  explicit BoundedState(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> queue;
  size_t capacity;
  // Starts at 1 for the sender that bounded_channel makes, whose constructor does not count
  // itself; copies add to it.
  size_t senders = 1;
  bool receiver_open = true;
  std::vector<zorv_rt::detail::WakerPtr> rx_wakers;
  std::vector<zorv_rt::detail::WakerPtr> tx_wakers;
};

template <class T>
class BoundedSender {
 public:
  explicit BoundedSender(std::shared_ptr<BoundedState<T>> st) : st_(std::move(st)) {}
  // The source must still be attached to its channel, as st_ is used without a check.
  BoundedSender(const BoundedSender& o) : st_(o.st_) {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  // A move passes on the count: the source is left with a null st_, and its reset then does
  // nothing.
  BoundedSender(BoundedSender&&) noexcept = default;
  BoundedSender& operator=(const BoundedSender&) = delete;
  ~BoundedSender() { reset(); }

  void reset() {
    if (!st_) return;
    std::vector<zorv_rt::detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->mu);
      // Only the last sender to go wakes the receiver, which can then see the end of the channel.
      if (--st_->senders == 0) wake = st_->rx_wakers;
    }
    st_.reset();
    zorv_rt::detail::wake_all(wake);
  }

  // Queues `value`, waiting for room. Hands the value back when the receiver is gone.
  boost::asio::awaitable<std::optional<T>> send(T value) {
    // Holds raw pointers to the channel state and to send's own parameter. They stay valid while
    // send is suspended as long as this sender is neither reset nor destroyed.
    struct Room {
      using PollOutput = bool;  // true: room; false: receiver gone
      static_assert(std::is_same_v<PollOutput, bool>);
      BoundedState<T>* st;
      T* value;
      // The room check and the push share one lock, so two senders can't both take the last place.
      // No value means wait and try again.
      std::optional<bool> poll_take() {
        std::vector<zorv_rt::detail::WakerPtr> wake;
        {
          std::lock_guard lock(st->mu);
          if (!st->receiver_open) return false;
          if (st->queue.size() >= st->capacity) return std::nullopt;
          // The value is moved from only on success, so after a false result it is intact and can
          // be handed back.
          st->queue.push_back(std::move(*value));
          wake = st->rx_wakers;
        }
        zorv_rt::detail::wake_all(wake);
        return true;
      }
      void add_waker(const zorv_rt::detail::WakerPtr& w) {
        std::lock_guard lock(st->mu);
        st->tx_wakers.push_back(w);
      }
      void remove_waker(const zorv_rt::detail::WakerPtr& w) {
        std::lock_guard lock(st->mu);
        std::erase(st->tx_wakers, w);
      }
    };
    if (!st_) co_return std::optional<T>(std::move(value));
    Room room{st_.get(), &value};
    bool sent = co_await zorv_rt::detail::poll_wait(room);
    if (!sent) co_return std::optional<T>(std::move(value));
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<BoundedState<T>> st_;
};

template <class T>
class BoundedReceiver {
 public:
  using PollOutput = std::optional<T>;  // nullopt: every sender gone and nothing queued

  explicit BoundedReceiver(std::shared_ptr<BoundedState<T>> st) : st_(std::move(st)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  ~BoundedReceiver() {
    if (!st_) return;
    // Declared outside the locked block so that the discarded values are destroyed after the mutex
    // is released. They are not returned to their senders, whose sends had already succeeded.
    std::deque<T> dropped;
    std::vector<zorv_rt::detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_open = false;
      dropped.swap(st_->queue);
      wake = st_->tx_wakers;
    }
    zorv_rt::detail::wake_all(wake);
  }

  // Cancel-safe: a cancelled recv takes nothing.
  boost::asio::awaitable<std::optional<T>> recv() { return zorv_rt::detail::poll_wait(*this); }

  // The result has two layers: an empty outer optional means nothing yet, keep waiting, while an
  // outer one holding an empty inner one means the channel has ended.
  std::optional<PollOutput> poll_take() {
    std::vector<zorv_rt::detail::WakerPtr> wake;
    std::optional<PollOutput> out;
    {
      std::lock_guard lock(st_->mu);
      // The queue is looked at before the sender count, so values queued before the last sender
      // left are still delivered.
      if (!st_->queue.empty()) {
        out.emplace(std::move(st_->queue.front()));
        st_->queue.pop_front();
        wake = st_->tx_wakers;
      } else if (st_->senders == 0) {
        // emplace builds the inner empty optional; assigning nullopt would empty the outer one,
        // and the receiver would go on waiting.
        out.emplace(std::nullopt);
      }
    }
    zorv_rt::detail::wake_all(wake);
    return out;
  }
  void add_waker(const zorv_rt::detail::WakerPtr& w) {
    std::lock_guard lock(st_->mu);
    st_->rx_wakers.push_back(w);
  }
  void remove_waker(const zorv_rt::detail::WakerPtr& w) {
    std::lock_guard lock(st_->mu);
    std::erase(st_->rx_wakers, w);
  }

 private:
  std::shared_ptr<BoundedState<T>> st_;
};

// With a capacity of 0 the queue counts as full from the start, so a send would wait until the
// receiver goes.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(size_t capacity) {
  auto st = std::make_shared<BoundedState<T>>(capacity);
  return {BoundedSender<T>(st), BoundedReceiver<T>(st)};
}

}  // namespace livekit::signal_client::detail
