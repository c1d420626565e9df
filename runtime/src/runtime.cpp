#include "zorv_rt/runtime.h"

#include <pthread.h>

#include <thread>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>

#include "blocking_pool.h"
#include "zorv_rt/check.h"

namespace zorv_rt {
namespace {

thread_local Runtime* current_runtime = nullptr;
thread_local bool is_worker = false;

}  // namespace

// The tasks still running; shared with their completion callbacks, which may outlive the
// runtime when a frame is destroyed during teardown.
struct LiveTasks {
  std::mutex mu;
  std::condition_variable done;
  std::unordered_set<detail::TaskCore*> live;
};

struct Runtime::Impl {
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
  std::unique_ptr<detail::BlockingPool> blocking;
  std::shared_ptr<LiveTasks> tasks = std::make_shared<LiveTasks>();
  std::mutex exit_mu;
  std::condition_variable exited;
  size_t running = 0;  // workers still inside io_context::run

  explicit Impl(asio::io_context& io) : work(io.get_executor()) {}
};

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(options.worker_threads ? options.worker_threads : std::max(1u, std::thread::hardware_concurrency()))),
      clock_(options.clock ? options.clock : system_clock()),
      impl_(std::make_unique<Impl>(io_)) {
  impl_->blocking = std::make_unique<detail::BlockingPool>(options.max_blocking_threads, options.blocking_name,
                                                           options.blocking_keep_alive, [this] { current_runtime = this; });
  size_t n = options.worker_threads ? options.worker_threads : std::max(1u, std::thread::hardware_concurrency());
  impl_->running = n;
  for (size_t i = 0; i < n; ++i) {
    impl_->workers.emplace_back([this, name = options.worker_name.substr(0, 15)] {
      pthread_setname_np(pthread_self(), name.c_str());
      current_runtime = this;
      is_worker = true;
      io_.run();
      std::lock_guard lock(impl_->exit_mu);
      --impl_->running;
      impl_->exited.notify_all();
    });
  }
}

Runtime::~Runtime() {
  check_not_worker();  // a worker cannot wait for itself to stop
  std::vector<std::shared_ptr<detail::TaskCore>> running;
  auto& tasks = *impl_->tasks;
  {
    // A task in the set is still inside its frame, which owns it: shared_from_this holds.
    std::lock_guard lock(tasks.mu);
    for (auto* t : tasks.live) running.push_back(t->shared_from_this());
  }
  for (auto& t : running) t->request_abort();
  running.clear();
  {
    // A task that ignores its abort cannot hold the process hostage at exit.
    std::unique_lock lock(tasks.mu);
    tasks.done.wait_for(lock, std::chrono::seconds(5), [&] { return tasks.live.empty(); });
  }
  impl_->blocking.reset();
  // Let the workers drain what the finished tasks left queued (their last clean-up steps),
  // then stop whatever still waits: foreign coroutines that no abort reaches.
  impl_->work.reset();
  {
    std::unique_lock lock(impl_->exit_mu);
    impl_->exited.wait_for(lock, std::chrono::seconds(1), [&] { return impl_->running == 0; });
  }
  io_.stop();
  for (auto& w : impl_->workers) w.join();
}

void Runtime::track(const std::shared_ptr<detail::TaskCore>& task, asio::any_io_executor ex) {
  auto tasks = impl_->tasks;
  {
    std::lock_guard lock(tasks->mu);
    tasks->live.insert(task.get());
  }
  task->bind(std::move(ex), [tasks, raw = task.get()] {
    std::lock_guard lock(tasks->mu);
    tasks->live.erase(raw);
    if (tasks->live.empty()) tasks->done.notify_all();
  });
}

void Runtime::submit_blocking(std::function<void()> job) { impl_->blocking->submit(std::move(job)); }

void Runtime::check_not_worker() {
  ZORV_CHECK(!is_worker,
             "cannot block a runtime worker thread: it drives asynchronous tasks (use co_await instead of block_on)");
}

Handle Handle::current() {
  ZORV_CHECK(current_runtime != nullptr, "there is no runtime on this thread: spawn from a runtime thread or use a Handle");
  return Handle(*current_runtime);
}

bool Handle::in_runtime() { return current_runtime != nullptr; }

asio::io_context& Handle::io() const { return rt_->io(); }
Clock& Handle::clock() const { return rt_->clock(); }

}  // namespace zorv_rt
