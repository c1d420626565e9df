#pragma once
// Threads for work that blocks: made on demand up to a limit, let go after idling.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zorv_rt/clock.h"

namespace zorv_rt::detail {

class BlockingPool {
 public:
  BlockingPool(size_t max_threads, std::string name, Duration keep_alive, std::function<void()> on_thread_start);
  // Waits for queued and running jobs, then joins every thread.
  ~BlockingPool();

  void submit(std::function<void()> job);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> jobs_;
  size_t max_threads_;
  std::string name_;
  Duration keep_alive_;
  std::function<void()> on_thread_start_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace zorv_rt::detail
