/*
 * Gives out ticks at a fixed period by polling a clock, and sets timers on that clock to wake
 * whoever waits for the next one.
 */
#include "zorv_rt/interval.h"

#include <algorithm>

#include "zorv_rt/check.h"
#include "zorv_rt/time.h"

namespace zorv_rt {

// The placeholder instant is replaced with the clock's present time, so the first tick is due at
// once.
Interval::Interval(Duration period) : Interval(current_clock(), Instant{}, period) { next_ = clock_->now(); }

Interval::Interval(std::shared_ptr<Clock> clock, Instant first, Duration period)
    : clock_(std::move(clock)), next_(first), period_(period) {
  ZORV_CHECK(period_ > Duration::zero(), "`period` must be non-zero.");
}

Interval::~Interval() {
  for (auto& [w, id] : timers_) clock_->cancel_wake(id);
}

void Interval::reset() { next_ = clock_->now() + period_; }

std::optional<Interval::PollOutput> Interval::poll_take() {
  if (clock_->now() < next_) return std::nullopt;
  Instant tick = next_;
  // Steps from the scheduled time, not from now, so a late poller gets the missed ticks in turn:
  // with period 10 and `next_` at 20, polls at 45 return 20, 30 and 40.
  next_ += period_;
  return tick;
}

void Interval::add_waker(const detail::WakerPtr& w) { timers_.emplace_back(w, clock_->wake_at(next_, w)); }

void Interval::remove_waker(const detail::WakerPtr& w) {
  auto it = std::find_if(timers_.begin(), timers_.end(), [&](auto& e) { return e.first == w; });
  if (it == timers_.end()) return;
  clock_->cancel_wake(it->second);
  timers_.erase(it);
}

}  // namespace zorv_rt
