// The capture loops' own pace: a poll every quarter picture interval while the screen is taken
// (no sooner than the pacer's next due picture), every 100 ms while it is not; the captured
// picture rate each second and, with ZORV_VIDEO_STATS, a statistics line.
#pragma once

#include <chrono>
#include <memory>

#include "video/screen_pacer.h"
#include "video/share_state.h"

namespace zorv_call::video {

class CapturePacing {
 public:
  using Clock = std::chrono::steady_clock;
  CapturePacing(std::chrono::microseconds interval, std::shared_ptr<CaptureCounters> counters, Flag taken);
  // After each poll that began at `poll_start`: sleeps until the next one is due.
  void after_poll(Clock::time_point poll_start);

 private:
  uint64_t cpu_us() const;
  Clock::duration quarter_;
  std::shared_ptr<CaptureCounters> counters_;
  Flag taken_;
  Clock::time_point deadline_, rate_start_, stats_start_;
  uint64_t cpu_start_;
  uint32_t polls_ = 0;
  Clock::duration busiest_{}, overslept_{};
  bool stats_;
};

}  // namespace zorv_call::video
