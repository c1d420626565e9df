#include "livekit_ffi/library_clock.h"

#include <rtc_base/time_utils.h>

namespace livekit_ffi {
namespace {

class AheadClock : public rtc::ClockInterface {
 public:
  int64_t TimeNanos() const override { return rtc::SystemTimeNanos() + kAhead; }

 private:
  static constexpr int64_t kAhead = 30LL * 24 * 3600 * rtc::kNumNanosecsPerSec;
};

}  // namespace

void run_library_clock_ahead() {
  // Never destroyed: library threads may read it until the process ends.
  static AheadClock* const clock = new AheadClock();
  static const bool installed = (rtc::SetClockForTesting(clock), true);
  (void)installed;
}

}  // namespace livekit_ffi
