// Capture of a screen or window into memory with the library's desktop capturer, polled at a
// pace derived from the frame rate; every picture is counted, hashed, paced and handed to the
// share's picture sink on the capture thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "video/screen_pacer.h"
#include "video/share_picture_sink.h"

namespace zorv_call::video {

// FNV-1a over the size and every step-th pixel of every step-th row.
uint64_t sample_hash(const uint8_t* pixels, size_t length, uint32_t stride, uint32_t width, uint32_t height,
                     uint32_t step);

// Pictures handed on per second in the last measured second (0 when a capture starts).
std::atomic<uint32_t>& captured_picture_rate();

enum class MemoryCaptureEnd : uint8_t { Ended, NoCapturer, SourceGone };

struct MemoryCaptureArgs {
  uint8_t kind = 0;  // 0 screen, 1 window, 2 any
  uint64_t source_id = 0;
  std::chrono::microseconds interval{33'333};
  Flag stop, ended, taken;
  std::shared_ptr<CaptureCounters> counters;
};

// Runs until stop or ended is set, unless the capture cannot start.
MemoryCaptureEnd run_memory_capture(const MemoryCaptureArgs& args, std::unique_ptr<PictureSink> sink);

}  // namespace zorv_call::video
