// Where every captured screen picture goes: dropped while nobody takes the screen, converted to
// I420, scaled to the share's maximum height, previewed at most every 100 ms, and then encoded
// by the share's own encoder (made at the first picture) or handed raw to the video source.
// Lives on the share's capture thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <livekit_ffi/video_frame_buffer.h>
#include <zorv_win_encoder/card_share.h>
#include <zorv_win_encoder/screen_encoder.h>

#include "video/share_preview.h"
#include "video/share_state.h"

namespace zorv_call::video {

// BGRA rows, 4 bytes a pixel.
struct MemoryPicture {
  uint32_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* pixels = nullptr;
};
// A picture on the card with its small look picture (one luma byte a pixel).
struct CardPicture {
  uint32_t look_width = 0;
  uint32_t look_height = 0;
  zorv_win_encoder::CardFrame frame;
  zorv_win_encoder::CardShare* share = nullptr;
  const uint8_t* look = nullptr;
};
struct NoPicture {};
using Picture = std::variant<MemoryPicture, CardPicture, NoPicture>;

struct PictureSinkConfig {
  uint64_t bitrate = 0;
  uint32_t max_height = 0;
  uint32_t frame_rate = 30;
  bool card = false;  // make an encoder of our own
  bool downscale_allowed = false;
  bool still_downscale_allowed = false;
};

struct PictureSinkShared {
  Flag taken, hevc, hevc_failing, ended;
  std::shared_ptr<SourceSlot> slot;
  std::shared_ptr<ReportSender> report;
  std::optional<PictureSender> preview;
};

class PictureSink {
 public:
  using Clock = std::chrono::steady_clock;
  PictureSink(PictureSinkShared shared, PictureSinkConfig config);

  // False only when the first picture is a card picture and no encoder could be made.
  bool deliver(const Picture& picture);

  zorv_win_encoder::ScreenEncoder* encoder() { return encoder_.get(); }
  const Flag& ended() const { return shared_.ended; }

 private:
  void make_encoder(uint32_t w, uint32_t h, bool given_textures);
  void preview(Clock::time_point now);
  void preview_card(const CardPicture& picture, Clock::time_point now);

  PictureSinkShared shared_;
  PictureSinkConfig config_;
  std::unique_ptr<zorv_win_encoder::ScreenEncoder> encoder_;
  Clock::time_point started_ = Clock::now();
  std::optional<Clock::time_point> last_preview_;
  std::optional<Clock::time_point> last_picture_;
  std::unique_ptr<livekit_ffi::I420Buffer> full_;
  std::unique_ptr<livekit_ffi::I420Buffer> scaled_;
  bool last_taken_ = true;
  bool first_handed_ = false;
};

// The size a picture goes out at: no higher than max_height (0: no limit), both sides even.
std::pair<uint32_t, uint32_t> share_target_size(uint32_t width, uint32_t height, uint32_t max_height);
// At most 720 rows high, both sides even.
std::pair<uint32_t, uint32_t> share_preview_size(uint32_t width, uint32_t height);

}  // namespace zorv_call::video
