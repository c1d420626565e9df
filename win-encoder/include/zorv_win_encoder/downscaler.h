// The screen's downscale level: each second of pictures given to the encoder decides whether
// the share goes out smaller (the coarsest quality does not fit the line) or larger again.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <utility>

namespace zorv_win_encoder {

struct Downscaler {
  using Clock = std::chrono::steady_clock;

  Clock::time_point window_start = Clock::now();
  uint64_t level = 0;
  uint64_t window_bytes = 0;
  std::array<uint64_t, 5> entry_bitrate{};
  uint32_t moving = 0;
  uint32_t changing = 0;
  uint32_t strained = 0;
  uint32_t relieved = 0;
  uint32_t relief_needed = 10;
  uint32_t since_change = 0;
  uint32_t since_step_down = UINT32_MAX;
  uint32_t pictures = 0;
  uint32_t held_back_at_51 = 0;
  bool allowed = false;
  bool still_allowed = false;
  bool mostly_still = false;

  // Once for every picture given to the encoder; `target` is the encoder's target bit rate.
  void note(bool encoded, bool ceiling_was_51, uint64_t bytes, uint64_t target, Clock::time_point now = Clock::now());
};

inline constexpr double kLevelDivisors[5] = {1.0, 1.5, 2.0, 3.0, 4.0};

std::pair<uint32_t, uint32_t> scaled_size(uint64_t level, uint32_t width, uint32_t height);

}  // namespace zorv_win_encoder
