#pragma once
// States a video source shares with each pre-encoded frame it makes, so that the pass-through
// encoder reaches them while it holds the frame: the latest rate-control values and the order in
// which frames are released.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace livekit {

class EncodedRateControlState {
 public:
  struct Values {
    bool updated = false;
    uint64_t bitrate_bps = 0;
    double framerate_fps = 0;
  };

  void set(uint64_t bitrate_bps, double framerate_fps) {
    std::lock_guard lock(mutex_);
    values_ = {true, bitrate_bps, framerate_fps};
  }
  // Each update is read once: taking the values clears them.
  Values get() {
    std::lock_guard lock(mutex_);
    return std::exchange(values_, Values{});
  }

 private:
  std::mutex mutex_;
  Values values_;
};

class EncodedDelivery {
 public:
  uint64_t next_sequence() {
    std::lock_guard lock(mutex_);
    return ++next_;
  }
  void mark_released(uint64_t sequence) {
    {
      std::lock_guard lock(mutex_);
      if (sequence > highest_released_) highest_released_ = sequence;
    }
    changed_.notify_all();
  }
  // Waits until every earlier frame is released, or the time-out has passed (no error either way).
  void wait_for_turn(uint64_t sequence, int64_t timeout_ms) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    changed_.wait_until(lock, deadline, [&] { return highest_released_ + 1 >= sequence; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_ = 0;
  uint64_t highest_released_ = 0;
};

}  // namespace livekit
