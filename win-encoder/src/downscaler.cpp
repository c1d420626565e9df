/*
 * Counts pictures and bytes over windows of at least a second and moves the downscale level by at
 * most one step per window. When a window closes, note weighs the pictures held back at QP 51
 * against the room the target rate leaves; streaks and minimum waits between steps keep the size
 * from flapping. scaled_size turns the level into even picture sides.
 */
#include "zorv_win_encoder/downscaler.h"

#include <cmath>

#include <zorv_rt/log.h>

namespace zorv_win_encoder {
namespace {
void log_level(uint64_t level) {
  zorv_rt::logger("zorv_call::video")
      ->info("the screen is sent at 1/{} of its size now, to stay smooth", kLevelDivisors[level]);
}
// Saturates because since_step_down starts at UINT32_MAX, and wrapping to 0 would look like a step
// just taken.
uint32_t plus_one(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }
}  // namespace

void Downscaler::note(bool encoded, bool ceiling_was_51, uint64_t bytes, uint64_t target, Clock::time_point now) {
  pictures += 1;
  if (!encoded && ceiling_was_51) held_back_at_51 += 1;
  window_bytes += bytes;
  const auto elapsed = now - window_start;
  if (elapsed < std::chrono::seconds(1)) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = static_cast<double>(window_bytes) * 8 / seconds;
  const uint32_t n = pictures, held = held_back_at_51, mov = moving, chg = changing;
  window_bytes = 0;
  pictures = held_back_at_51 = moving = changing = 0;
  window_start = now;
  // Of 30 pictures, at most 14 may be moving and at most 22 changing.
  mostly_still = still_allowed && 2 * uint64_t{mov} < n && 4 * uint64_t{chg} < 3 * uint64_t{n};

  if (!allowed) return;
  since_change = plus_one(since_change);
  since_step_down = plus_one(since_step_down);
  if (n < 10) return;

  if (mostly_still) {
    strained = relieved = 0;
    if (level > 0 && since_change >= 10) {
      level -= 1;
      since_change = since_step_down = 0;
      log_level(level);
    }
    return;
  }
  if (4 * uint64_t{held} > n) {
    if (since_change <= 3) {
      relieved = 0;
    } else {
      strained += 1;
      relieved = 0;
      if (strained >= 3 && since_change >= 10 && level < 4) {
        level += 1;
        entry_bitrate[level] = target;
        // Shrinking again within 30 windows of growing means the larger size did not hold, so the
        // relief needed doubles: 10, 20, 40, 80, then 120.
        if (since_step_down < 30) relief_needed = std::min(relief_needed * 2, 120u);
        strained = relieved = 0;
        since_change = 0;
        log_level(level);
        return;
      }
    }
  } else {
    strained = 0;
    if (level > 0 && held == 0) {
      const double ratio = kLevelDivisors[level] / kLevelDivisors[level - 1];
      // The rate is taken to grow with the pixel count to the power 0.75: from level 1 to 0 there
      // are 2.25 times the pixels, so the target must be about 1.84 times the present rate.
      const double f = std::pow(ratio * ratio, 0.75);
      const double t = static_cast<double>(target);
      const bool fits = t >= rate * f || (entry_bitrate[level] != 0 && t >= f * static_cast<double>(entry_bitrate[level]));
      relieved = fits ? relieved + 1 : 0;
    } else {
      relieved = 0;
    }
  }
  if (since_change >= 20 && level > 0 && relieved >= relief_needed) {
    level -= 1;
    relieved = 0;
    since_change = since_step_down = 0;
    log_level(level);
  }
}

std::pair<uint32_t, uint32_t> scaled_size(uint64_t level, uint32_t width, uint32_t height) {
  if (level == 0 || level > 4) return {width, height};
  auto side = [&](uint32_t v) {
    // At level 4, 1366x768 becomes 341x192 and then 340x192, since 4:2:0 chroma needs even sides.
    uint32_t s = static_cast<uint32_t>(std::floor(v / kLevelDivisors[level]));
    if (s < 3) s = 2;
    return s & ~1u;
  };
  return {side(width), side(height)};
}

}  // namespace zorv_win_encoder
