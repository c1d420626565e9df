#pragma once
// The asynchronous runtime: an io_context run by a pool of worker threads, a blocking pool
// for work that would stall a worker, and the clock behind every timer.
//
//   zorv_rt::Runtime rt;
//   auto h = rt.spawn(fetch(), "fetch");        // JoinHandle<T>
//   auto v = co_await h.join();                 // inside another task
//   auto r = rt.block_on(main_task());          // from a thread outside the runtime
//
// Each task runs on its own strand, so a task never runs on two threads at once and its
// cancellation (abort) is delivered on that strand.
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "zorv_rt/clock.h"
#include "zorv_rt/task.h"

namespace zorv_rt {

namespace asio = boost::asio;

struct RuntimeOptions {
  size_t worker_threads = 0;  // 0: one per core
  std::string worker_name = "zorv-rt-worker";
  size_t max_blocking_threads = 512;
  std::string blocking_name = "zorv-rt-block";
  Duration blocking_keep_alive = std::chrono::seconds(10);
  std::shared_ptr<Clock> clock;  // null: the machine clock
};

class Runtime;

// A copyable reference to a runtime. Valid while the runtime lives.
class Handle {
 public:
  explicit Handle(Runtime& rt) : rt_(&rt) {}

  // The runtime of the calling thread (a worker or a blocking-pool thread); a broken
  // invariant elsewhere.
  static Handle current();
  static bool in_runtime();

  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task, std::string name = {}) const;
  template <class F>
  auto spawn_blocking(F&& f, std::string name = {}) const -> JoinHandle<std::invoke_result_t<F>>;

  asio::io_context& io() const;
  Clock& clock() const;
  Runtime& runtime() const { return *rt_; }

 private:
  Runtime* rt_;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Aborts every task still running, waits for them to unwind, stops the workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() { return Handle(*this); }
  asio::io_context& io() { return io_; }
  Clock& clock() { return *clock_; }
  std::shared_ptr<Clock> clock_ptr() { return clock_; }

  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task, std::string name = {}) {
    return handle().spawn(std::move(task), std::move(name));
  }
  template <class F>
  auto spawn_blocking(F&& f, std::string name = {}) {
    return handle().spawn_blocking(std::forward<F>(f), std::move(name));
  }

  // Runs `task` and blocks the calling thread, which must not be a worker, until it ends.
  // A task that ends abnormally rethrows here.
  template <class T>
  T block_on(asio::awaitable<T> task);

  // Internal to spawn: task bookkeeping and the blocking pool.
  void track(const std::shared_ptr<detail::TaskCore>& task, asio::any_io_executor ex);
  void submit_blocking(std::function<void()> job);
  static void check_not_worker();

 private:
  struct Impl;
  asio::io_context io_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> task) {
  if (st->abort_requested()) {
    st->set_error({JoinError::Kind::cancelled, "task was cancelled"});
    co_return;
  }
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      st->set_value();
    } else {
      st->set_value(co_await std::move(task));
    }
  } catch (...) {
    st->set_exception(std::current_exception());
  }
}

// Marks a task cancelled if its frame is destroyed before it finished (runtime teardown).
template <class T>
struct FinishOnDestroy {
  std::shared_ptr<TaskState<T>> st;
  ~FinishOnDestroy() { st->set_error({JoinError::Kind::cancelled, "task was cancelled"}); }
};

template <class T>
asio::awaitable<void> guarded_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> task) {
  FinishOnDestroy<T> guard{st};
  co_await run_task(st, std::move(task));
}

}  // namespace detail

template <class T>
JoinHandle<T> Handle::spawn(asio::awaitable<T> task, std::string name) const {
  auto st = std::make_shared<detail::TaskState<T>>(std::move(name));
  auto strand = asio::make_strand(io());
  rt_->track(st, strand);
  // Started from the strand's queue, never inline: the spawner may hold a lock the task
  // takes, and an abort right after spawn must find the task not yet started.
  asio::post(strand, [st, strand, task = std::move(task)]() mutable {
    // The task's cancellation signal must outlive the coroutine machinery that holds its
    // slot: keep the task state until a handler after the completion has run.
    asio::co_spawn(strand, detail::guarded_task(st, std::move(task)),
                   asio::bind_cancellation_slot(st->cancellation_slot(), [st, strand](std::exception_ptr) {
                     asio::post(strand, [keep = st] {
                       // Drops co_spawn's handler (it holds the strand) while the runtime lives.
                       keep->cancellation_slot().clear();
                     });
                   }));
  });
  return JoinHandle<T>(st);
}

template <class F>
auto Handle::spawn_blocking(F&& f, std::string name) const -> JoinHandle<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto st = std::make_shared<detail::TaskState<R>>(std::move(name));
  rt_->submit_blocking([st, f = std::forward<F>(f)]() mutable {
    if (st->abort_requested()) {
      st->set_error({JoinError::Kind::cancelled, "task was cancelled"});
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        st->set_value();
      } else {
        st->set_value(f());
      }
    } catch (...) {
      st->set_exception(std::current_exception());
    }
  });
  return JoinHandle<R>(st);
}

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  check_not_worker();
  auto h = spawn(std::move(task), "block_on");
  auto r = h.join_blocking();
  if (!r) throw std::runtime_error(r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Spawns on the current runtime (from a worker or blocking-pool thread).
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> task, std::string name = {}) {
  return Handle::current().spawn(std::move(task), std::move(name));
}
template <class F>
auto spawn_blocking(F&& f, std::string name = {}) {
  return Handle::current().spawn_blocking(std::forward<F>(f), std::move(name));
}

}  // namespace zorv_rt
