/*
 * Queues samples per stream and sums one chunk's worth from the streams that have enough. A
 * shorter queue is left untouched for a later chunk.
 */
#include "audio/process_sound_mixer.h"

#include <algorithm>

namespace zorv_call {

void ProcessSoundMixer::push(uint32_t stream, std::span<const int16_t> samples) {
  auto& q = pending_[stream];
  q.insert(q.end(), samples.begin(), samples.end());
  if (q.size() > max_pending_) {
    // Whole frames only, so left and right stay in place.
    size_t drop = q.size() - max_pending_;
    // With a limit of 19200, a queue of 19201 values loses 2, not 1.
    drop += drop % 2;
    drop = std::min(drop, q.size());
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(drop));
    dropped_ += drop;
  }
}

std::optional<AudioChunk> ProcessSoundMixer::next_chunk() {
  bool any = false;
  for (auto& [k, q] : pending_) any |= q.size() >= kLoopbackChunkValues;
  if (!any) return std::nullopt;
  // Sums are 32 bits wide so that loud streams cannot wrap: 30000 + 10000 stays 40000 here and is
  // clamped to 32767 below.
  std::vector<int32_t> sum(kLoopbackChunkValues, 0);
  for (auto& [k, q] : pending_) {
    if (q.size() < kLoopbackChunkValues) continue;
    for (size_t i = 0; i < kLoopbackChunkValues; ++i) sum[i] += q[i];
    q.erase(q.begin(), q.begin() + kLoopbackChunkValues);
  }
  AudioChunk chunk(kLoopbackChunkValues);
  for (size_t i = 0; i < kLoopbackChunkValues; ++i) chunk[i] = static_cast<int16_t>(std::clamp(sum[i], -32768, 32767));
  return chunk;
}

size_t ProcessSoundMixer::pending(uint32_t stream) const {
  auto it = pending_.find(stream);
  return it == pending_.end() ? 0 : it->second.size();
}

}  // namespace zorv_call
