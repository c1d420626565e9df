// Starting the capture of one screen or window for a screen share: the thread "zorv-screen"
// captures (test pictures, or the screen into memory) and the start returns once the first
// picture was handed on, with its size and whether the pictures go out pre-encoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "video/share_picture_sink.h"
#include "video/share_preview.h"
#include "video/share_state.h"

namespace zorv_call::video {

// "screen" 0, "window" 1, anything else 2 (exact, case-sensitive).
uint8_t parse_share_kind(std::string_view text);

// 1 for 0, at most 60.
uint32_t effective_frame_rate(uint32_t frame_rate);

struct PreviousShare {
  std::shared_ptr<livekit_ffi::VideoTrackSource> source;
  Flag hevc, hevc_failing;
  bool pre_encoded = false;
};

// The owner's record of which share is current. Every share carries the generation it began
// with, so the ending of an old share (its end task may run late) never stops a newer one.
class ShareGenerations {
 public:
  uint64_t begin() {
    std::lock_guard lock(mutex_);
    current_ = ++last_;
    return current_;
  }
  // True, and no share is current any more, only when `generation` is the current share.
  bool end(uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation == 0 || generation != current_) return false;
    current_ = 0;
    return true;
  }
  uint64_t current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

 private:
  mutable std::mutex mutex_;
  uint64_t last_ = 0;
  uint64_t current_ = 0;
};

struct ShareRequest {
  uint8_t kind = 0;
  uint64_t source_id = 0;
  uint64_t bitrate = 0;
  uint32_t frame_rate = 30;
  uint32_t max_height = 0;
  bool card = false;
  bool hevc = false;
  bool downscale_allowed = false;
  bool still_downscale_allowed = false;
  std::optional<PreviousShare> previous;
  // This share's generation, handed back to `end_share`; with `generations`, a share that is no
  // longer the current one ends without starting the task.
  uint64_t generation = 0;
  std::shared_ptr<ShareGenerations> generations;
  // Starts the owner's end-of-share task when the capture ended by itself (not by stop). The
  // task ends the share only when ShareGenerations::end(generation) says it is still current.
  std::function<void(uint64_t generation)> end_share;
  std::chrono::steady_clock::duration first_report_timeout = std::chrono::seconds(300);
};

struct StartedShare {
  std::shared_ptr<livekit_ffi::VideoTrackSource> source;
  uint32_t width = 0;
  uint32_t height = 0;
  bool pre_encoded = false;
  Flag stop, taken, hevc, hevc_failing;
  PictureReceiver preview;
};

// Blocking: run it on the blocking pool.
std::expected<StartedShare, std::string> start_share_capture(ShareRequest request);

}  // namespace zorv_call::video
