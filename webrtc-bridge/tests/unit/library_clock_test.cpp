// The library's clock runs a month ahead in every process that can make a peer connection, so a
// peer's RTP timestamps can never be extrapolated to a local time before the clock's zero.
#include <gtest/gtest.h>
#include <rtc_base/time_utils.h>
#include <system_wrappers/include/clock.h>

#include "livekit_ffi/rtc_runtime.h"

namespace {

constexpr int64_t kMonthMs = 30LL * 24 * 3600 * 1000;
// What an extrapolation from a jumped timestamp may reach back: 2^31 ticks of the 90 kHz clock.
constexpr int64_t kLargestJumpMs = (int64_t{1} << 31) / 90;

// The library's own clock and the one its receive streams time frames with, in milliseconds.
struct LibraryClocks {
  int64_t library_ms = rtc::TimeMillis();
  int64_t receiver_ms = webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds();
  int64_t monotonic_ms = rtc::SystemTimeMillis();
};

void expect_a_month_ahead(const LibraryClocks& clocks, const char* when) {
  // A second of slack for the time between the three readings.
  EXPECT_GE(clocks.library_ms - clocks.monotonic_ms, kMonthMs - 1'000) << when;
  EXPECT_LE(clocks.library_ms - clocks.monotonic_ms, kMonthMs + 1'000) << when;
  EXPECT_GE(clocks.receiver_ms - clocks.monotonic_ms, kMonthMs - 1'000) << when;
  EXPECT_GT(clocks.receiver_ms, kLargestJumpMs) << when;
}

// Each case runs in its own process: nothing has made a runtime before this one.
TEST(LibraryClock, IsAMonthAheadBeforeTheFirstRuntimeAndStaysSo) {
  expect_a_month_ahead(LibraryClocks{}, "before any runtime");
  auto runtime = livekit_ffi::RtcRuntime::create();
  const LibraryClocks on_a_library_thread =
      runtime->worker_thread()->BlockingCall([] { return LibraryClocks{}; });
  expect_a_month_ahead(on_a_library_thread, "on the runtime's worker thread");
  runtime.reset();
  expect_a_month_ahead(LibraryClocks{}, "after the last runtime");
}

}  // namespace
