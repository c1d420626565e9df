#pragma once
// A bounded wait for something a PulseAudio main-loop thread completes. The completion may come
// after the waiter gave up; the shared state keeps that safe.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zorv_platform::audio::detail {

struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  void finish(bool success) {
    std::lock_guard lock(mu);
    done = true;
    ok = success;
    cv.notify_all();
  }
  // true when finished in time and successful.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done; }) && ok;
  }
  bool finished() {
    std::lock_guard lock(mu);
    return done;
  }
};

// Userdata for a PulseAudio callback: owns one reference to the completion.
inline void* hold(const std::shared_ptr<Completion>& c) { return new std::shared_ptr<Completion>(c); }
inline std::shared_ptr<Completion> take(void* userdata) {
  auto* p = static_cast<std::shared_ptr<Completion>*>(userdata);
  auto c = std::move(*p);
  delete p;
  return c;
}

}  // namespace zorv_platform::audio::detail
