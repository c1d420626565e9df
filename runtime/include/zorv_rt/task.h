#pragma once
// Handles of spawned tasks: await the result, abort, or let go (detach).
#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "zorv_rt/check.h"
#include "zorv_rt/detail/poll_wait.h"

namespace zorv_rt {

// Why a task has no result: it was aborted, or it ended abnormally (threw).
struct JoinError {
  enum class Kind { cancelled, panic };
  Kind kind;
  std::string message;  // the exception's text for a panic

  bool is_cancelled() const { return kind == Kind::cancelled; }
  bool is_panic() const { return kind == Kind::panic; }
};

namespace detail {

// The untyped part of a task: completion, joiners and cancellation.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(std::string name) : name_(std::move(name)) {}
  virtual ~TaskCore() = default;

  const std::string& name() const { return name_; }
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  bool finished() const;

  // Asks the task to stop: its current and later waits end with operation_aborted.
  void request_abort();
  // Blocks a thread that is not a runtime worker until the task has finished.
  void wait_finished() const;

  void add_waker(const WakerPtr& w);
  void remove_waker(const WakerPtr& w);

  // Set by the spawner before the task starts.
  void bind(boost::asio::any_io_executor ex, std::function<void()> on_finish);
  boost::asio::cancellation_slot cancellation_slot() { return signal_.slot(); }

 protected:
  // Records the end under the lock (`store` writes the result), then wakes joiners.
  template <class F>
  void finish(F&& store) {
    std::vector<WakerPtr> wake;
    std::function<void()> on_finish;
    boost::asio::any_io_executor executor;  // let go: a handle may outlive the runtime
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      store();
      finished_ = true;
      wake.swap(wakers_);
      on_finish.swap(on_finish_);
      std::swap(executor, executor_);
    }
    done_cv_.notify_all();
    wake_all(wake);
    if (on_finish) on_finish();
  }
  // The error of a task that threw: cancelled after an abort, otherwise a panic (logged).
  JoinError error_from(std::exception_ptr e) const;

  mutable std::mutex mu_;

 private:
  std::string name_;
  std::atomic<bool> abort_requested_{false};
  bool finished_ = false;
  mutable std::condition_variable done_cv_;
  std::vector<WakerPtr> wakers_;
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal signal_;
  std::function<void()> on_finish_;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using Result = std::expected<T, JoinError>;
  using TaskCore::TaskCore;

  template <class... V>
  void set_value(V&&... v) {
    finish([&] { result_.emplace(std::in_place, std::forward<V>(v)...); });
  }
  void set_error(JoinError e) {
    finish([&] { result_.emplace(std::unexpect, std::move(e)); });
  }
  void set_exception(std::exception_ptr e) { set_error(error_from(e)); }

  // The result, once; nullopt while running. Taking it twice is a broken invariant.
  std::optional<Result> take() {
    std::lock_guard lock(mu_);
    std::optional<Result> r;
    if (result_) {
      r.swap(result_);
      taken_ = true;
    } else if (taken_) [[unlikely]] {
      // The task's name tells which handle was awaited twice.
      panic("`JoinHandle` polled after completion (task " + (name().empty() ? std::string("<unnamed>") : name()) +
            ")");
    }
    return r;
  }

 private:
  std::optional<Result> result_;
  bool taken_ = false;
};

}  // namespace detail

// Aborts a task without owning its result.
class AbortHandle {
 public:
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  void abort() const { core_->request_abort(); }
  bool is_finished() const { return core_->finished(); }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

// Owns a task's result. Dropping the handle detaches the task: it runs on.
template <class T>
class JoinHandle {
 public:
  using PollOutput = std::expected<T, JoinError>;

  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // The task's value, or why there is none. Await once.
  boost::asio::awaitable<PollOutput> join() { return detail::poll_wait(*this); }
  // Waits from a thread outside the runtime (never from a worker).
  PollOutput join_blocking() {
    st_->wait_finished();
    return *st_->take();
  }

  void abort() const { st_->request_abort(); }
  AbortHandle abort_handle() const { return AbortHandle(st_); }
  bool is_finished() const { return st_->finished(); }
  void detach() && { st_.reset(); }
  const std::string& name() const { return st_->name(); }

  // Pollable source (select branch / poll_wait).
  std::optional<PollOutput> poll_take() { return st_->take(); }
  void add_waker(const detail::WakerPtr& w) { st_->add_waker(w); }
  void remove_waker(const detail::WakerPtr& w) { st_->remove_waker(w); }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

}  // namespace zorv_rt
