#pragma once
// A periodic timer on the runtime's clock. The first tick comes at once; ticks stay on the
// grid start + k * period, so when the loop has fallen behind, the missed ticks come at
// once, one after another (none is skipped).
//
//   zorv_rt::Interval every(std::chrono::seconds(1));
//   for (;;) { co_await every.tick(); ... }
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zorv_rt/clock.h"
#include "zorv_rt/detail/poll_wait.h"

namespace zorv_rt {

class Interval {
 public:
  using PollOutput = Instant;  // the tick's scheduled time

  explicit Interval(Duration period);
  Interval(std::shared_ptr<Clock> clock, Instant first, Duration period);
  ~Interval();
  Interval(Interval&&) = default;

  // Waits for the next tick; answers its scheduled time. Cancel-safe: a cancelled tick
  // is not consumed.
  boost::asio::awaitable<Instant> tick() { return detail::poll_wait(*this); }
  // The next tick comes one period from now.
  void reset();
  Duration period() const { return period_; }

  std::optional<PollOutput> poll_take();
  void add_waker(const detail::WakerPtr& w);
  void remove_waker(const detail::WakerPtr& w);

 private:
  std::shared_ptr<Clock> clock_;
  Instant next_;
  Duration period_;
  std::vector<std::pair<detail::WakerPtr, uint64_t>> timers_;
};

}  // namespace zorv_rt
