#pragma once
// Sleeps, deadlines and time limits on the current runtime's clock.
#include <expected>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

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

// Runs `op` with a time limit; the loser of the race is cancelled. `op` must be safe to
// cancel: for taking from a channel use select() with a sleep_branch() instead, which
// never drops a value that arrives at the deadline.
template <class T>
boost::asio::awaitable<std::expected<T, Elapsed>> timeout(Duration d, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if constexpr (std::is_void_v<T>) {
    auto r = co_await (std::move(op) || sleep(d));
    if (r.index() == 1) co_return std::unexpected(Elapsed{});
    co_return std::expected<void, Elapsed>{};
  } else {
    // The race needs default-constructible results: carry the value in an optional.
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto r = co_await (wrapped(std::move(op)) || sleep(d));
    if (r.index() == 1) co_return std::unexpected(Elapsed{});
    co_return std::move(*std::get<0>(r));
  }
}

}  // namespace zorv_rt
