/*
 * Hands texts from senders to a waiting writer through a queue guarded by a mutex, with a
 * notification to wake the writer. close lets the queue drain, while stop and an overflow empty it
 * at once; bytes_ stays the sum of the queued sizes.
 */
#include "ipc/outbox.h"

namespace zorv_lib::ipc {

Outbox::Outbox(std::size_t max_bytes, std::size_t max_texts, std::function<void()> on_overflow)
    : max_bytes_(max_bytes), max_texts_(max_texts), on_overflow_(std::move(on_overflow)) {}

void Outbox::send(std::string text) {
  std::function<void()> overflow;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || stopped_) return;
    if (queue_.size() >= max_texts_ || bytes_ + text.size() > max_bytes_) {
      overflowed_ = stopped_ = true;
      queue_.clear();
      bytes_ = 0;
      // Moved out under the lock but called after it is released, so the callback may call back
      // into this outbox without deadlock.
      overflow = std::move(on_overflow_);
    } else {
      bytes_ += text.size();
      queue_.push_back(std::move(text));
    }
  }
  if (overflow) overflow();
  ready_.notify_one();
}

void Outbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_one();
}

void Outbox::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
    bytes_ = 0;
  }
  ready_.notify_one();
}

bool Outbox::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

std::optional<std::string> Outbox::take_locked() {
  std::string text = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= text.size();
  return text;
}

boost::asio::awaitable<std::optional<std::string>> Outbox::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The order of the tests matters: stopped_ wins over queued texts, and queued texts win over
      // closed_.
      if (stopped_) co_return std::nullopt;
      if (!queue_.empty()) co_return take_locked();
      if (closed_) co_return std::nullopt;
    }
    // One stored permit: a send between the check and this wait is not missed.
    co_await ready_.wait();
  }
}

}  // namespace zorv_lib::ipc
