#pragma once
// A named thread that calls `step` every 10 ms while its on flag is set: the clock of the null
// microphone and the null speakers. A thread that fell behind by more than 100 ms starts afresh
// from now instead of catching up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zorv_platform::audio {

class PacedThread {
 public:
  struct Flags {
    std::atomic<bool> on{true};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };

  // nullptr when the thread cannot be started.
  static std::unique_ptr<PacedThread> start(std::string name, std::function<void()> step,
                                            std::chrono::milliseconds period = std::chrono::milliseconds(10));
  // Sets the stop flag and waits for the thread, at most `join_limit`; a thread that does not end
  // in time is left to end on its own.
  ~PacedThread();

  void set_on(bool on) { flags_->on.store(on); }
  bool on() const { return flags_->on.load(); }

  static std::chrono::milliseconds join_limit;

 private:
  explicit PacedThread(std::shared_ptr<Flags> f) : flags_(std::move(f)) {}
  std::shared_ptr<Flags> flags_;
};

}  // namespace zorv_platform::audio
