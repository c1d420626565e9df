#pragma once
// The queue between a remote audio track's sink and the task that feeds its player: at most ten
// chunks of 10 ms. A chunk that finds it full pushes the oldest out, so the newest sound always
// gets in and a feeder that falls behind (a stalled runtime) finds 100 ms waiting, not all it
// missed. Once closed it takes nothing more and holds nothing.
//
//   auto queue = std::make_shared<RemoteAudioQueue>();
//   queue->push(chunk);                          // the library's audio thread
//   auto next = co_await queue->next(1s);        // the feeder; none: nothing came in time, or closed
//
// Threads: push and close may be called from any thread and never wait; one task at a time takes.
// Cancellation: next() may be dropped at its wait; a chunk is taken only when next() returns it.
// Errors: none.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "audio/shared_audio.h"
#include "zorv_rt/notify.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace zorv_call::session {

class RemoteAudioQueue {
 public:
  static constexpr size_t kChunks = 10;

  void push(AudioChunk chunk) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (chunks_.size() == kChunks) {
        chunks_.pop_front();
        ++discarded_;
      }
      chunks_.push_back(std::move(chunk));
    }
    arrived_.notify_one();
  }

  // The oldest chunk; waits for one at most `limit`. None when nothing came in time, when the
  // queue is closed, or now and then on a wake-up that found the chunk taken already.
  boost::asio::awaitable<std::optional<AudioChunk>> next(zorv_rt::Duration limit) {
    auto arrived = arrived_.notified();
    arrived.enable();
    if (auto chunk = take()) co_return chunk;
    (void)co_await zorv_rt::select(arrived, zorv_rt::sleep_branch(limit));
    co_return take();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    chunks_.clear();
  }

  // Chunks pushed out by newer ones.
  uint64_t discarded() const {
    std::lock_guard lock(mu_);
    return discarded_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return chunks_.size();
  }

 private:
  std::optional<AudioChunk> take() {
    std::lock_guard lock(mu_);
    if (chunks_.empty()) return std::nullopt;
    auto chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return chunk;
  }

  mutable std::mutex mu_;
  std::deque<AudioChunk> chunks_;  // guarded by mu_
  uint64_t discarded_ = 0;         // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  zorv_rt::Notify arrived_;
};

}  // namespace zorv_call::session
