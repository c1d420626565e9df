/*
 * Holds the state through which others wait for a task, abort it and learn why it failed. An abort
 * sets a flag and then sends a cancellation signal on the task's executor; `error_from` later uses
 * that flag to tell a requested cancellation from a failure.
 */
#include "zorv_rt/task.h"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "zorv_rt/log.h"

namespace zorv_rt::detail {

bool TaskCore::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void TaskCore::bind(boost::asio::any_io_executor ex, std::function<void()> on_finish) {
  std::lock_guard lock(mu_);
  executor_ = std::move(ex);
  on_finish_ = std::move(on_finish);
}

void TaskCore::request_abort() {
  // Set before the signal, so that the flag is visible when the cancellation surfaces as an
  // exception. It stays set even if no executor is bound and no signal can be sent.
  abort_requested_.store(true, std::memory_order_release);
  boost::asio::any_io_executor ex;
  {
    std::lock_guard lock(mu_);
    if (finished_ || !executor_) return;
    ex = executor_;
  }
  // The signal belongs to the task's strand; emit it there.
  boost::asio::post(ex, [self = shared_from_this()] { self->signal_.emit(boost::asio::cancellation_type::terminal); });
}

void TaskCore::wait_finished() const {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return finished_; });
}

void TaskCore::add_waker(const WakerPtr& w) {
  bool done;
  {
    std::lock_guard lock(mu_);
    done = finished_;
    if (!done) wakers_.push_back(w);
  }
  // A finished task no longer takes wakers into its list, so a late one is fired here, outside the
  // lock.
  if (done) w->wake();
}

void TaskCore::remove_waker(const WakerPtr& w) {
  std::lock_guard lock(mu_);
  std::erase(wakers_, w);
}

JoinError TaskCore::error_from(std::exception_ptr e) const {
  std::string what = "unknown exception";
  bool aborted = false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    what = se.what();
    aborted = se.code() == boost::asio::error::operation_aborted;
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  // Both conditions are needed: an aborted operation that nobody requested through `request_abort`
  // is logged and reported as a panic.
  if (aborted && abort_requested()) return {JoinError::Kind::cancelled, "task was cancelled"};
  logger("zorv_rt::task")->error("task {} panicked: {}", name_.empty() ? "<unnamed>" : name_, what);
  return {JoinError::Kind::panic, what};
}

}  // namespace zorv_rt::detail
