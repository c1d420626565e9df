/*
 * Spaces out the polls of a capture loop, publishes the picture rate about once a second and, when
 * asked, logs statistics. Deadlines advance from the previous deadline and not from the present
 * time, so small delays do not add up. The pacer and the picture callback fill the shared
 * counters; the periodic steps here read and zero them. Construct and call it on the capture
 * thread, because processor use is the difference between that thread's readings.
 */
#include "video/screen_capture_pacing.h"

#include <cmath>
#include <thread>

#include <zorv_rt/env.h>
#include <zorv_rt/log.h>
#include <zorv_win_encoder/screen_encoder.h>

#include "video/screen_memory_capture.h"

namespace zorv_call::video {

using namespace std::chrono_literals;

// The start times copy deadline_, which works because it is declared before them and so is
// initialised first.
CapturePacing::CapturePacing(std::chrono::microseconds interval, std::shared_ptr<CaptureCounters> counters, Flag taken)
    : quarter_(std::chrono::duration_cast<Clock::duration>(interval) / 4),
      counters_(std::move(counters)),
      taken_(std::move(taken)),
      deadline_(Clock::now()),
      rate_start_(deadline_),
      stats_start_(deadline_),
      cpu_start_(cpu_us()),
      stats_(zorv_rt::env_present_once("ZORV_VIDEO_STATS")) {}

uint64_t CapturePacing::cpu_us() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(zorv_win_encoder::thread_cpu_time()).count());
}

void CapturePacing::after_poll(Clock::time_point poll_start) {
  polls_ += 1;
  busiest_ = std::max(busiest_, Clock::now() - poll_start);
  const bool taken = taken_->load();
  deadline_ += taken ? quarter_ : Clock::duration(100ms);
  if (taken) {
    // next_due counts microseconds from counters_->start. It can only push the deadline back,
    // which skips polls whose new pictures would be refused as too early.
    const auto due = counters_->start + std::chrono::microseconds(counters_->next_due.load());
    if (due > deadline_) deadline_ = due;
  }
  auto now = Clock::now();
  if (now < deadline_) {
    std::this_thread::sleep_until(deadline_);
    // A lag of up to a quarter is kept and shortens the next sleep: with a quarter of 8 ms, being
    // 5 ms late leaves 3 ms until the next deadline. A longer lag restarts from now, so missed
    // polls do not follow in a burst.
    overslept_ = std::max(overslept_, Clock::now() - deadline_);
  } else if (now - deadline_ > quarter_) {
    deadline_ = now;  // no catching up
  }
  now = Clock::now();
  if (now - rate_start_ >= 1s) {
    const uint32_t n = counters_->handed_on.exchange(0);
    // Dividing by the time really passed corrects for a window longer than a second: 33 pictures
    // in 1.1 s give 30.
    const double rate = n / std::chrono::duration<double>(now - rate_start_).count();
    captured_picture_rate().store(static_cast<uint32_t>(std::clamp(std::round(rate), 0.0, 4294967295.0)));
    rate_start_ = now;
  }
  if (stats_ && now - stats_start_ >= 1s) {
    auto log = zorv_rt::logger("zorv_video_stats");
    const uint64_t looking = counters_->looking.exchange(0) / 1000;
    const uint64_t handing = counters_->handing_on.exchange(0) / 1000;
    const uint64_t used = (cpu_us() - cpu_start_) / 1000;
    if (log->should_log(spdlog::level::info)) {
      auto& c = *counters_;
      // The parts are measured and rounded separately and can exceed the total; the test keeps the
      // unsigned subtraction from wrapping.
      const uint64_t itself = used > looking + handing ? used - looking - handing : 0;
      log->info(
          "capture: {} polls, {} pictures ({} the same as before, {} new before they were due), {} empty, busiest {} "
          "ms, overslept {} ms; the thread used {} ms of the processor: looking {}, handing on {}, the capture itself "
          "{}",
          polls_, c.pictures.exchange(0), c.same.exchange(0), c.early.exchange(0), c.empty.exchange(0),
          std::chrono::duration_cast<std::chrono::milliseconds>(busiest_).count(),
          std::chrono::duration_cast<std::chrono::milliseconds>(overslept_).count(), used, looking, handing, itself);
    }
    polls_ = 0;
    busiest_ = overslept_ = {};
    stats_start_ = now;
    // Read again after logging, so the cost of the log line is not charged to the next window.
    cpu_start_ = cpu_us();
  }
}

}  // namespace zorv_call::video
