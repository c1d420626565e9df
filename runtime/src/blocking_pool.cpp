#include "blocking_pool.h"

#include <pthread.h>

namespace zorv_rt::detail {

BlockingPool::BlockingPool(size_t max_threads, std::string name, Duration keep_alive,
                           std::function<void()> on_thread_start)
    : max_threads_(max_threads ? max_threads : 1),
      name_(std::move(name)),
      keep_alive_(keep_alive),
      on_thread_start_(std::move(on_thread_start)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  exited_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ > 0) {
    cv_.notify_one();
  } else if (threads_ < max_threads_) {
    ++threads_;
    // Detached: the destructor waits for the count to reach zero instead of joining.
    std::thread([this] { run(); }).detach();
  }
}

void BlockingPool::run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  if (on_thread_start_) on_thread_start_();
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, keep_alive_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
  // Notify under the lock: the pool may be destroyed as soon as the count is seen at zero.
  exited_.notify_all();
}

}  // namespace zorv_rt::detail
