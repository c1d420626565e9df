#pragma once
// Injectable monotonic clocks. Every timer of the kit (sleep, timeout, select deadlines)
// goes through the runtime's Clock, so a test can swap in a ManualClock and move time by
// hand: a 15 s rule then runs in milliseconds.
#include <chrono>
#include <cstdint>
#include <memory>

#include "zorv_rt/detail/waker.h"

namespace zorv_rt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Wakes `waker` once now() >= deadline (at once if it already is). Returns an id for
  // cancel_wake().
  virtual uint64_t wake_at(Instant deadline, detail::WakerPtr waker) = 0;
  virtual void cancel_wake(uint64_t id) = 0;
};

// The steady clock of the machine; timers fire from one thread named "zorv-timer".
std::shared_ptr<Clock> system_clock();

// A clock that stands still until a test advances it.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  Instant now() const override;
  uint64_t wake_at(Instant deadline, detail::WakerPtr waker) override;
  void cancel_wake(uint64_t id) override;

  // Moves time forward and fires every timer that is due.
  void advance(Duration by);
  // Timers registered and not yet fired or cancelled.
  size_t pending() const;
  // Blocks the calling (test) thread until at least `count` timers are pending, so a test
  // advances time only once the task under test sleeps. False after `real_limit`.
  bool wait_for_pending(size_t count, std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace zorv_rt
