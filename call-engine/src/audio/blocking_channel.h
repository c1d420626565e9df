#pragma once
// A standard (thread-blocking) unbounded channel: any number of senders, one receiver that waits
// with a time limit. It closes when the last sender goes; sends fail once the receiver is gone.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zorv_call {

template <class T>
class BlockingReceiver;

namespace detail {
template <class T>
struct BlockingState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver = true;
};
}  // namespace detail

template <class T>
class BlockingSender {
 public:
  BlockingSender(const BlockingSender& o) : st_(o.st_), weak_(o.weak_) { add(); }
  BlockingSender(BlockingSender&& o) noexcept : st_(std::move(o.st_)), weak_(o.weak_) {}
  BlockingSender& operator=(BlockingSender o) {
    std::swap(st_, o.st_);
    std::swap(weak_, o.weak_);
    return *this;
  }
  ~BlockingSender() {
    if (!st_ || weak_) return;
    std::lock_guard lock(st_->mu);
    if (--st_->senders == 0) st_->cv.notify_all();
  }
  // A sender that does not keep the channel open: the receiver's own way back to itself.
  BlockingSender weak() const {
    BlockingSender w(st_, true);
    return w;
  }
  // false when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!st_) return false;
    std::lock_guard lock(st_->mu);
    if (!st_->receiver) return false;
    st_->queue.push_back(std::move(value));
    st_->cv.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<BlockingSender<U>, BlockingReceiver<U>> blocking_channel();
  explicit BlockingSender(std::shared_ptr<detail::BlockingState<T>> st, bool weak = false)
      : st_(std::move(st)), weak_(weak) {
    add();
  }
  void add() {
    if (weak_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  std::shared_ptr<detail::BlockingState<T>> st_;
  bool weak_ = false;
};

template <class T>
class BlockingReceiver {
 public:
  enum class Status { value, timeout, closed };
  BlockingReceiver(BlockingReceiver&&) noexcept = default;
  ~BlockingReceiver() {
    if (!st_) return;
    std::deque<T> dropped;
    std::lock_guard lock(st_->mu);
    st_->receiver = false;
    dropped.swap(st_->queue);
  }
  // Waits at most `limit`. Queued values are taken even after the last sender went.
  Status recv_for(std::chrono::milliseconds limit, std::optional<T>& out) {
    std::unique_lock lock(st_->mu);
    st_->cv.wait_for(lock, limit, [&] { return !st_->queue.empty() || st_->senders == 0; });
    if (!st_->queue.empty()) {
      out.emplace(std::move(st_->queue.front()));
      st_->queue.pop_front();
      return Status::value;
    }
    return st_->senders == 0 ? Status::closed : Status::timeout;
  }

 private:
  template <class U>
  friend std::pair<BlockingSender<U>, BlockingReceiver<U>> blocking_channel();
  explicit BlockingReceiver(std::shared_ptr<detail::BlockingState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::BlockingState<T>> st_;
};

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> blocking_channel() {
  auto st = std::make_shared<detail::BlockingState<T>>();
  return {BlockingSender<T>(st), BlockingReceiver<T>(st)};
}

}  // namespace zorv_call
