/*
 * Runs posted jobs on detached threads that share one queue, its lock and its stop flag. Each
 * thread holds a share of that state, so the pool may be destroyed while a job still runs.
 */
#include "media/worker_pool.h"

#include <pthread.h>

#include <thread>

namespace zorv_lib::media {

WorkerPool::WorkerPool(std::size_t threads, std::string thread_name) : state_(std::make_shared<State>()) {
  for (std::size_t i = 0; i < threads; ++i) {
    std::thread([state = state_, thread_name] {
      // Linux takes at most 15 characters and refuses a longer name outright.
      pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(state->mutex);
          state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
          if (state->stopping) return;
          job = std::move(state->jobs.front());
          state->jobs.pop_front();
        }
        job();
      }
    }).detach();
  }
}

bool WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
  return true;
}

void WorkerPool::stop() {
  // Declared outside the locked block so that the dropped jobs are destroyed after the unlock: a
  // destructor that called post() would otherwise deadlock.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
  }
  state_->wake.notify_all();
}

}  // namespace zorv_lib::media
