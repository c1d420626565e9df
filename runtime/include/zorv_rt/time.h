#pragma once
// Sleeps, deadlines and time limits on the current runtime's clock.
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "zorv_rt/clock.h"
#include "zorv_rt/detail/poll_wait.h"

namespace zorv_rt {

// The clock of the runtime this thread belongs to; the machine clock elsewhere.
std::shared_ptr<Clock> current_clock();
inline Instant now() { return current_clock()->now(); }

// Ready once its clock reaches the deadline. A pollable source, so it can be a branch of
// select() as well as awaited.
class Deadline {
 public:
  using PollOutput = std::monostate;
  Deadline(std::shared_ptr<Clock> clock, Instant at) : clock_(std::move(clock)), at_(at) {}
  explicit Deadline(Instant at) : Deadline(current_clock(), at) {}
  ~Deadline();
  Deadline(Deadline&&) = default;

  Instant at() const { return at_; }
  bool elapsed() const { return clock_->now() >= at_; }

  std::optional<PollOutput> poll_take();
  void add_waker(const detail::WakerPtr& w);
  void remove_waker(const detail::WakerPtr& w);

 private:
  std::shared_ptr<Clock> clock_;
  Instant at_;
  std::vector<std::pair<detail::WakerPtr, uint64_t>> timers_;
};

boost::asio::awaitable<void> sleep_until(Instant at);
boost::asio::awaitable<void> sleep(Duration d);

// A deadline `d` from now, for select().
inline Deadline sleep_branch(Duration d) {
  auto clock = current_clock();
  auto at = clock->now() + d;
  return Deadline(std::move(clock), at);
}

// The time limit ran out.
struct Elapsed {};

namespace detail {

// An operation's result carried through the race, a void one as monostate.
template <class T>
using Carried = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
boost::asio::awaitable<std::optional<Carried<T>>> carried(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace detail

// Runs `op` with a time limit; whichever ends first cancels the other. An operation that ended
// well counts even when the limit ran out first, so a value it took at the limit (a task's
// result, a message) is never lost. A failure of the operation is thrown as it is, also when
// both were cancelled from outside.
template <class T>
boost::asio::awaitable<std::expected<T, Elapsed>> timeout(Duration d, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto race = asio::experimental::make_parallel_group(asio::co_spawn(ex, detail::carried(std::move(op)), asio::deferred),
                                                      asio::co_spawn(ex, sleep(d), asio::deferred));
  auto [order, op_error, result, limit_error] =
      co_await race.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (!op_error) {
    if constexpr (std::is_void_v<T>)
      co_return std::expected<void, Elapsed>{};
    else
      co_return std::move(*result);
  }
  if (order[0] == 1 && !limit_error) co_return std::unexpected(Elapsed{});
  std::rethrow_exception(op_error);
}

}  // namespace zorv_rt
