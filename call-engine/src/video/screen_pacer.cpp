/*
 * Decides which captured pictures are handed on: new ones at about the frame interval, unchanged
 * ones only after the repeat interval. admit() remembers the last admitted picture and the next
 * due time, and publishes that time in the shared counters for the polling loop.
 */
#include "video/screen_pacer.h"

#include <zorv_rt/env.h>

namespace zorv_call::video {

// Accepts digits with an optional leading plus: "+250" gives 250 ms, while "250ms" gives the
// default of 100.
std::chrono::milliseconds still_repeat_interval(const std::optional<std::string>& value) {
  if (!value) return std::chrono::milliseconds(100);
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The largest 64-bit number has 20 digits, so this limit keeps the 128-bit sum from overflowing
  // before the range check.
  if (text.empty() || text.size() > 20) return std::chrono::milliseconds(100);
  unsigned __int128 n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::chrono::milliseconds(100);
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > UINT64_MAX) return std::chrono::milliseconds(100);
  // Beyond what a duration holds a still screen is simply never repeated.
  const uint64_t ms = static_cast<uint64_t>(n);
  // The cap of 2^40 ms, about 35 years, still fits a signed 64-bit count of nanoseconds.
  return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(ms, uint64_t{1} << 40)));
}

StillPacer::StillPacer(Clock::duration frame_interval, Clock::time_point now)
    : StillPacer(frame_interval, still_repeat_interval(zorv_rt::env_var("ZORV_STILL_REPEAT_MS")), now) {}

StillPacer::StillPacer(Clock::duration frame_interval, Clock::duration repeat_interval, Clock::time_point now)
    : last_capture_(now), repeat_(repeat_interval), frame_(frame_interval), next_due_(now) {}

bool StillPacer::admit(uint64_t picture_id, Clock::time_point captured, CaptureCounters& counters,
                       Clock::time_point now) {
  // A new picture may come up to 35% of a frame early, about 11.7 ms at 33.3 ms a frame.
  const auto margin = frame_ * 35 / 100;
  if (picture_id == last_id_) {
    counters.same.fetch_add(1, std::memory_order_relaxed);
    if (now - last_capture_ < repeat_) return false;
  } else {
    if (captured + margin < next_due_) {
      counters.early.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    counters.handed_on.fetch_add(1, std::memory_order_relaxed);
  }
  last_id_ = picture_id;
  last_capture_ = captured;
  // The schedule advances from the old due time unless the picture is more than a frame late. With
  // 33 ms frames and 100 due, a capture at 90 or 120 makes 133 the next, and one at 150 makes it
  // 183.
  next_due_ = (captured > next_due_ + frame_ ? captured : next_due_) + frame_;
  auto due = next_due_ - margin;
  // The counter is an unsigned offset from start, so a due time that the margin pulls before start
  // is published without the margin.
  if (due < counters.start) due = next_due_;
  counters.next_due.store(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(due - counters.start).count()),
      std::memory_order_relaxed);
  return true;
}

}  // namespace zorv_call::video
