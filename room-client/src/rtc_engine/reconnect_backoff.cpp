/*
 * Computes a capped, doubling delay and picks a wait within it from the clock.
 */
#include "rtc_engine/reconnect_backoff.h"

#include <algorithm>

namespace livekit::rtc_engine {

std::chrono::milliseconds backoff_delay(uint32_t attempt, const BackoffOptions& options) {
  const uint64_t cap = static_cast<uint64_t>(std::max<int64_t>(options.cap.count(), 0));
  const uint64_t base = static_cast<uint64_t>(std::max<int64_t>(options.base.count(), 0));
  const uint32_t exponent = attempt == 0 ? 0 : attempt - 1;
  if (exponent >= 64) return std::chrono::milliseconds(cap);
  const uint64_t factor = uint64_t{1} << exponent;
  // Tests by division, since the product itself could overflow. With the defaults, attempt 5 gives
  // 300 x 16 = 4800 ms and attempt 6 gives 9600, cut to 7000.
  if (base != 0 && factor > UINT64_MAX / base) return std::chrono::milliseconds(cap);
  return std::chrono::milliseconds(std::min(base * factor, cap));
}

std::chrono::milliseconds backoff_sleep(std::chrono::milliseconds delay, std::chrono::system_clock::time_point now) {
  auto since_epoch = now.time_since_epoch();
  int64_t nanos = 0;
  if (since_epoch.count() >= 0)
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch % std::chrono::seconds(1)).count();
  // The + 1 includes the delay itself and avoids a modulo by zero. Delay 300 with 123456789 ns
  // gives 134 ms.
  const int64_t span = std::max<int64_t>(delay.count(), 0) + 1;
  return std::chrono::milliseconds(nanos % span);
}

}  // namespace livekit::rtc_engine
