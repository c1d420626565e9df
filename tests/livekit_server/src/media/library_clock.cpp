/*
 * Installs a process-wide WebRTC clock that reads the library's system time plus 24 hours.
 */
#include "media/library_clock.h"

#include <rtc_base/time_utils.h>

namespace livekit_test::media {
namespace {

class AheadClock : public rtc::ClockInterface {
 public:
  int64_t TimeNanos() const override { return rtc::SystemTimeNanos() + kAhead; }

 private:
  static constexpr int64_t kAhead = 24LL * 3600 * rtc::kNumNanosecsPerSec;
};

}  // namespace

void run_library_clock_ahead() {
  static AheadClock clock;
  // The static's initializer runs once, so later calls leave the installed clock alone.
  static const bool installed = (rtc::SetClockForTesting(&clock), true);
  (void)installed;
}

}  // namespace livekit_test::media
