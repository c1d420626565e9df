#pragma once
// The wait between reconnection attempts: a random part of a delay that doubles per attempt.
#include <chrono>
#include <cstdint>

namespace livekit::rtc_engine {

struct BackoffOptions {
  std::chrono::milliseconds base{300};
  std::chrono::milliseconds cap{7000};
};

// min(base x 2^(attempt-1), cap); saturates instead of overflowing.
std::chrono::milliseconds backoff_delay(uint32_t attempt, const BackoffOptions& options = {});
// A value from 0 to `delay` inclusive: the sub-second nanoseconds of the wall clock modulo
// delay + 1 milliseconds.
std::chrono::milliseconds backoff_sleep(std::chrono::milliseconds delay, std::chrono::system_clock::time_point now);

}  // namespace livekit::rtc_engine
