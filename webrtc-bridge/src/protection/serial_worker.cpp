#include "protection/serial_worker.h"

#include <pthread.h>

#include "zorv_rt/check.h"

namespace webrtc {

SerialWorker::SerialWorker(std::string name) : name_(std::move(name)), thread_([this] { Run(); }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  quitting_.store(true, std::memory_order_relaxed);
  wake_.notify_one();
  ZORV_CHECK(!IsCurrent(), "a worker thread cannot join itself");
  thread_.join();
}

void SerialWorker::Post(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialWorker::Run() {
  // The kernel keeps 15 characters of a thread name.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  // Everything queued is taken in one go: a burst of frames costs one lock and no wake per frame.
  std::deque<std::move_only_function<void()>> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      if (quit_) return;  // frames still queued are dropped with their owner
      batch.swap(tasks_);
    }
    while (!batch.empty()) {
      if (quitting_.load(std::memory_order_relaxed)) return;  // the rest of the batch is dropped too
      auto task = std::move(batch.front());
      batch.pop_front();
      task();
    }
  }
}

}  // namespace webrtc
