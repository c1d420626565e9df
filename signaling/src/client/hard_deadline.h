#pragma once
// A time limit that holds even when the operation under it ignores cancellation (a name
// lookup inside the resolver, for one): the operation runs as a task of its own and is
// abandoned at the deadline, aborted and left to finish in the background.
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::signal_client {

namespace hard_deadline_detail {

// Aborts the task unless it finished: the caller returned at the deadline or was cancelled.
class AbortUnlessDone {
 public:
  explicit AbortUnlessDone(zorv_rt::AbortHandle task) : task_(std::move(task)) {}
  ~AbortUnlessDone() {
    if (!task_.is_finished()) task_.abort();
  }
  AbortUnlessDone(const AbortUnlessDone&) = delete;
  AbortUnlessDone& operator=(const AbortUnlessDone&) = delete;

 private:
  zorv_rt::AbortHandle task_;
};

[[noreturn]] inline void rethrow(const zorv_rt::JoinError& error) {
  if (error.is_cancelled()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  throw std::runtime_error(error.message);
}

}  // namespace hard_deadline_detail

// Runs `op` (which must own everything it uses) under a deadline `limit` from now on the
// runtime's clock. A limit past the clock's range means none. Must run on a runtime task.
template <class T>
boost::asio::awaitable<std::expected<T, zorv_rt::Elapsed>> with_hard_deadline(zorv_rt::Duration limit,
                                                                               boost::asio::awaitable<T> op,
                                                                               std::string name) {
  auto clock = zorv_rt::current_clock();
  const auto start = clock->now();
  const bool bounded = limit <= zorv_rt::Instant::max() - start;
  auto task = zorv_rt::spawn(std::move(op), std::move(name));
  hard_deadline_detail::AbortUnlessDone guard(task.abort_handle());
  std::optional<std::expected<T, zorv_rt::JoinError>> joined;
  if (!bounded) {
    joined.emplace(co_await task.join());
  } else {
    zorv_rt::Deadline deadline(clock, start + limit);
    auto ready = co_await zorv_rt::select(task, deadline);
    if (ready.index() == 1) co_return std::unexpected(zorv_rt::Elapsed{});
    joined.emplace(std::move(std::get<0>(ready)));
  }
  if (!*joined) hard_deadline_detail::rethrow(joined->error());
  if constexpr (std::is_void_v<T>)
    co_return std::expected<void, zorv_rt::Elapsed>{};
  else
    co_return std::move(**joined);
}

}  // namespace livekit::signal_client
