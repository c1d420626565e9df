#pragma once
// Cuts the sound of the recorded programs' streams into 10 ms chunks of 16-bit stereo at
// 48000 Hz. Each stream has its own pending buffer, bounded: when the consumer falls behind or
// a stream runs ahead, the oldest samples go and are counted. A chunk is made whenever some
// stream holds a whole one; streams that hold one too are mixed in (sums saturate).
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>

#include "audio/shared_audio.h"

namespace zorv_call {

inline constexpr size_t kLoopbackChunkValues = 960;  // 480 frames of left and right

class ProcessSoundMixer {
 public:
  explicit ProcessSoundMixer(size_t max_pending = 19200) : max_pending_(max_pending) {}
  void push(uint32_t stream, std::span<const int16_t> samples);
  void end(uint32_t stream) { pending_.erase(stream); }
  // The next whole chunk, if any stream holds one.
  std::optional<AudioChunk> next_chunk();
  uint64_t dropped() const { return dropped_; }
  size_t pending(uint32_t stream) const;

 private:
  size_t max_pending_;
  std::map<uint32_t, std::deque<int16_t>> pending_;
  uint64_t dropped_ = 0;
};

}  // namespace zorv_call
