/*
 * Lets coroutines sleep until an instant by polling a clock and setting timers on it. The clock is
 * that of the current runtime, or the system clock outside one, so a runtime with a manual clock
 * controls its sleeps too.
 */
#include "zorv_rt/time.h"

#include <algorithm>

#include "zorv_rt/runtime.h"

namespace zorv_rt {

std::shared_ptr<Clock> current_clock() {
  return Handle::in_runtime() ? Handle::current().runtime().clock_ptr() : system_clock();
}

Deadline::~Deadline() {
  // Cancels the timers still set, so the clock does not keep wakers for a deadline that is gone.
  for (auto& [w, id] : timers_) clock_->cancel_wake(id);
}

std::optional<Deadline::PollOutput> Deadline::poll_take() {
  if (clock_->now() >= at_) return std::monostate{};
  return std::nullopt;
}

void Deadline::add_waker(const detail::WakerPtr& w) { timers_.emplace_back(w, clock_->wake_at(at_, w)); }

void Deadline::remove_waker(const detail::WakerPtr& w) {
  auto it = std::find_if(timers_.begin(), timers_.end(), [&](auto& e) { return e.first == w; });
  if (it == timers_.end()) return;
  clock_->cancel_wake(it->second);
  timers_.erase(it);
}

boost::asio::awaitable<void> sleep_until(Instant at) {
  Deadline d(at);
  co_await detail::poll_wait(d);
}

boost::asio::awaitable<void> sleep(Duration d) {
  auto clock = current_clock();
  Deadline deadline(clock, clock->now() + d);
  co_await detail::poll_wait(deadline);
}

}  // namespace zorv_rt
