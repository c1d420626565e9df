// Holds captured screen pictures to the share's frame rate and sends a still screen again every
// ZORV_STILL_REPEAT_MS, so that receivers that join or lose a packet get a fresh picture.
// Belongs to the capture thread; the counters are shared with the share's other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zorv_call::video {

// What the capture side and the statistics read; the pacer writes same, early, handed_on and
// next_due.
struct CaptureCounters {
  explicit CaptureCounters(std::chrono::steady_clock::time_point start) : start(start) {}
  const std::chrono::steady_clock::time_point start;
  std::atomic<uint32_t> pictures{0};
  std::atomic<uint32_t> empty{0};
  std::atomic<uint32_t> same{0};
  std::atomic<uint32_t> early{0};
  std::atomic<uint64_t> looking{0};
  std::atomic<uint64_t> handing_on{0};
  std::atomic<uint64_t> next_due{0};
  std::atomic<uint32_t> handed_on{0};
};

// An unsigned 64-bit decimal with an optional leading plus sign; unset or invalid gives 100.
std::chrono::milliseconds still_repeat_interval(const std::optional<std::string>& value);

class StillPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads ZORV_STILL_REPEAT_MS.
  explicit StillPacer(Clock::duration frame_interval, Clock::time_point now = Clock::now());
  StillPacer(Clock::duration frame_interval, Clock::duration repeat_interval, Clock::time_point now);

  // Whether the picture (identified by a hash of its content) is encoded now.
  bool admit(uint64_t picture_id, Clock::time_point captured, CaptureCounters& counters,
             Clock::time_point now = Clock::now());

  Clock::duration repeat_interval() const { return repeat_; }
  Clock::time_point last_admitted() const { return last_capture_; }

 private:
  uint64_t last_id_ = 0;
  Clock::time_point last_capture_;
  Clock::duration repeat_;
  Clock::duration frame_;
  Clock::time_point next_due_;
};

}  // namespace zorv_call::video
