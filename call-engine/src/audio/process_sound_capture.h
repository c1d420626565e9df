#pragma once
// Captures what other programs play, for the sound of a shared screen or window, on a thread of
// its own ("zorv-loopback"), in 10 ms chunks of 16-bit stereo at 48000 Hz. The start waits until
// the capture runs, so a share can fail with the reason when the sound cannot be captured.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio/shared_audio.h"
#include "zorv_rt/mpsc_unbounded.h"

namespace zorv_call {

inline constexpr uint32_t kEFail = 0x80004005;

struct LoopbackError {
  uint32_t code = kEFail;
  std::string message;
};

struct LoopbackOutput {
  zorv_rt::mpsc::UnboundedSender<AudioChunk> chunks;
};

struct LoopbackOptions {
  std::chrono::milliseconds start_limit{5000};
  std::chrono::milliseconds wait_step{200};  // the longest the thread sleeps between stop checks
  size_t max_pending = 19200;                // values a stream may hold back (200 ms)
};

// Shared with the capture thread: setting `stop` ends it; `dropped` counts samples that the
// bounded pending buffers let go.
struct LoopbackControl {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> dropped{0};
};

// With a process: that process and those it started; without: every program but this one and
// those it started. Answers the control once the capture runs.
std::expected<std::shared_ptr<LoopbackControl>, LoopbackError> spawn_loopback_thread(std::optional<uint32_t> process,
                                                                                    LoopbackOutput output,
                                                                                    LoopbackOptions opts = {});

}  // namespace zorv_call
