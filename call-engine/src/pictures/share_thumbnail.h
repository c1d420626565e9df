#pragma once
// A small PNG picture of a screen or window that can be shared: one capture through the
// library's desktop capturer, reduced to at most 400 pixels wide while it is copied out.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "webrtc_bridge/desktop_capturer.h"

namespace livekit_ffi {
class DesktopFrame;
}

namespace zorv_call {

// Shared between share_thumbnail and the capture callback.
struct ThumbnailSlot {
  std::mutex mutex;
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<std::vector<uint8_t>> pixels;  // width x height RGBA, alpha 255
};

// Stores a successful frame's reduction in the slot (a later frame replaces an earlier one).
void on_thumbnail_frame(ThumbnailSlot& slot, webrtc_bridge::desktop_capturer::ffi::CaptureResult result,
                        const livekit_ffi::DesktopFrame* frame);

struct ThumbnailOptions {
  int tries = 25;
  std::chrono::milliseconds pause{40};
};

// Blocking (the runtime's blocking pool). kind 0 a screen, 1 a window; none when there is no
// such source or no picture came.
std::optional<std::vector<uint8_t>> share_thumbnail(uint8_t kind, uint64_t source_id,
                                                    const ThumbnailOptions& options = {});

}  // namespace zorv_call
