// A share captured, converted and encoded on the card: only a small look picture (an eighth of
// each side) is read back, to tell new pictures from repeated ones and to see what changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "video/screen_pacer.h"
#include "video/share_picture_sink.h"

namespace zorv_call::gpu_share {

struct CardCaptureArgs {
  uint8_t kind = 0;
  uint64_t source_id = 0;
  std::chrono::microseconds interval{33'333};
  video::Flag stop, ended, taken;
  std::shared_ptr<video::CaptureCounters> counters;
};

// Runs the capture on the card until stop or ended is set. When it cannot start, the reason,
// and the sink is left to the caller for the capture into memory.
std::expected<void, std::string> capture_screen_on_card(const CardCaptureArgs& args,
                                                        std::unique_ptr<video::PictureSink>& sink);

}  // namespace zorv_call::gpu_share
