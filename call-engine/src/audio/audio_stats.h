#pragma once
// The audio statistics: every period a summary of how remote audio was played, to the target
// "zorv_video_stats", written only when ZORV_VIDEO_STATS is set.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/shared_audio.h"

namespace zorv_call {

// Reads and zeroes the counters; the line when there is something worth saying (players, or
// samples caught up or cut), else nullopt.
std::optional<std::string> take_audio_stats_line(SharedAudio& shared, uint32_t playout_rate);

class AudioStatsThread {
 public:
  // nullptr when the thread cannot be started.
  static std::unique_ptr<AudioStatsThread> start(std::shared_ptr<SharedAudio> shared,
                                                 std::shared_ptr<std::atomic<uint32_t>> playout_rate,
                                                 std::chrono::milliseconds period);
  ~AudioStatsThread();

  struct State;

 private:
  explicit AudioStatsThread(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace zorv_call
