#include "video/share_capture_threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zorv_call::video {
namespace {

struct Running {
  std::mutex mu;
  std::condition_variable ended;
  std::vector<Flag> stops;  // one per running capture thread
};

// Never destroyed: a capture thread may end while the process's exit handlers run.
Running& running() {
  static auto* r = new Running();
  return *r;
}

class Token {
 public:
  explicit Token(Flag stop) : stop_(std::move(stop)) {
    std::lock_guard lock(running().mu);
    running().stops.push_back(stop_);
  }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() {
    auto& r = running();
    std::lock_guard lock(r.mu);
    if (auto it = std::find(r.stops.begin(), r.stops.end(), stop_); it != r.stops.end()) r.stops.erase(it);
    // Under the lock: a waiter may go as soon as it sees the thread gone.
    r.ended.notify_all();
  }

 private:
  Flag stop_;
};

}  // namespace

std::shared_ptr<void> capture_thread_running(Flag stop) { return std::make_shared<Token>(std::move(stop)); }

bool stopped_capture_threads_ended(std::chrono::milliseconds limit) {
  auto& r = running();
  std::unique_lock lock(r.mu);
  // A stop is raised before the wait begins, and every thread's end notifies: the condition is
  // checked again at each end.
  return r.ended.wait_for(lock, limit, [&] {
    return std::none_of(r.stops.begin(), r.stops.end(), [](const Flag& stop) { return stop->load(); });
  });
}

}  // namespace zorv_call::video
