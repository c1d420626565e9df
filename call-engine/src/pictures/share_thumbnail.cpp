/*
 * Captures a screen or window and turns one frame into a small PNG. share_thumbnail checks that
 * the source is listed, starts a capturer and asks it for frames until one arrives or the tries
 * run out. The callback passes each result to on_thumbnail_frame, which shrinks it to RGBA and
 * leaves it in the slot under its mutex. share_thumbnail takes the pixels from the slot, lets the
 * capturer go and only then encodes.
 */
#include "pictures/share_thumbnail.h"

#include <thread>

#include "livekit_ffi/desktop_capturer.h"
#include "pictures/png_encoder.h"

namespace zorv_call {
namespace {

using webrtc_bridge::desktop_capturer::ffi::CaptureResult;

class ThumbnailCallback : public webrtc_bridge::desktop_capturer::ffi::DesktopCapturerCallback {
 public:
  explicit ThumbnailCallback(std::shared_ptr<ThumbnailSlot> slot) : slot_(std::move(slot)) {}
  void on_capture_result(CaptureResult result, std::unique_ptr<livekit_ffi::DesktopFrame> frame) override {
    on_thumbnail_frame(*slot_, result, frame.get());
  }

 private:
  std::shared_ptr<ThumbnailSlot> slot_;
};

}  // namespace

void on_thumbnail_frame(ThumbnailSlot& slot, CaptureResult result, const livekit_ffi::DesktopFrame* frame) {
  // A failed or empty capture leaves the slot as it was, so the caller simply tries again.
  if (result != CaptureResult::Succeeded || !frame || frame->is_null()) return;
  const int64_t W = frame->width(), H = frame->height(), stride = frame->stride();
  if (W < 2 || H < 2 || stride <= 0) return;
  // Rounded up so the result never exceeds 400 pixels: a width of 1920 gives d = 5 and w = 384, a
  // width of 400 gives d = 1. One pixel is taken from each d x d block, without averaging.
  const int64_t d = std::max<int64_t>((W + 399) / 400, 1);
  const auto w = static_cast<uint32_t>(W / d), h = static_cast<uint32_t>(H / d);
  const uint64_t frame_bytes = uint64_t(stride) * uint64_t(H);
  std::vector<uint8_t> pixels;
  pixels.reserve(size_t(w) * h * 4);
  for (uint64_t r = 0; r < h; ++r)
    for (uint64_t c = 0; c < w; ++c) {
      const uint64_t at = r * d * uint64_t(stride) + c * d * 4;
      // Leaves before the slot is touched, so a short frame never stores half a picture.
      if (at + 4 > frame_bytes) return;
      const uint8_t* px = frame->data() + at;
      // Swaps blue and red, as the frame's bytes come in B, G, R order.
      pixels.insert(pixels.end(), {px[2], px[1], px[0], 255});
    }
  std::lock_guard lock(slot.mutex);
  slot.width = w;
  slot.height = h;
  slot.pixels = std::move(pixels);
}

std::optional<std::vector<uint8_t>> share_thumbnail(uint8_t kind, uint64_t source_id,
                                                    const ThumbnailOptions& options) {
  auto capturer = livekit_ffi::new_desktop_capturer({.source_type = kind, .include_cursor = true});
  if (!capturer) return std::nullopt;
  bool listed = false;
  for (const auto& source : capturer->get_source_list())
    if (static_cast<uint64_t>(source.id) == source_id) {
      listed = true;
      break;
    }
  if (!listed) return std::nullopt;
  auto slot = std::make_shared<ThumbnailSlot>();
  (void)capturer->select_source(static_cast<int64_t>(source_id));
  capturer->start(std::make_unique<webrtc_bridge::desktop_capturer::ffi::DesktopCapturerCallbackWrapper>(
      std::make_shared<ThumbnailCallback>(slot)));
  uint32_t width = 0, height = 0;
  std::optional<std::vector<uint8_t>> pixels;
  for (int attempt = 0; attempt < options.tries; ++attempt) {
    capturer->capture_frame();
    {
      std::lock_guard lock(slot->mutex);
      pixels = std::move(slot->pixels);
      // A moved-from optional still holds a value, so without the reset the next try would take an
      // emptied vector for a picture.
      slot->pixels.reset();
      width = slot->width;
      height = slot->height;
    }
    if (pixels) break;
    // No pause after the last try: the defaults wait at most 24 * 40 = 960 ms between tries.
    if (attempt + 1 < options.tries) std::this_thread::sleep_for(options.pause);
  }
  capturer.reset();
  if (!pixels) return std::nullopt;
  auto png = encode_png_rgba(*pixels, width, height);
  if (!png) return std::nullopt;
  return std::move(*png);
}

}  // namespace zorv_call
