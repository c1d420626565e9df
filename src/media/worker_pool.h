// A fixed set of detached threads running blocking jobs in order of arrival. Stopping it does
// not wait: a job under way finishes on its thread, queued ones are dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zorv_lib::media {

class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::string thread_name);
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when stopped (the job is dropped).
  bool post(std::function<void()> job);
  void stop();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zorv_lib::media
