/*
 * Captures a screen or window by polling on the calling thread. run_memory_capture selects the
 * source and then alternates between asking for a frame and sleeping in CapturePacing.
 * PictureCallback receives each result, hashes a sample of its pixels and lets StillPacer decide
 * whether it goes to the sink. The shared counters link the two sides: the pacer stores when the
 * next picture is due, and the pacing sleeps towards it. A permanent error sets the ended flag,
 * which stops the loop.
 */
#include "video/screen_memory_capture.h"

#include "video/screen_capture_pacing.h"


#include <livekit_ffi/desktop_capturer.h>
#include <webrtc_bridge/desktop_capturer.h>
#include <zorv_rt/env.h>
#include <zorv_rt/log.h>
#include <zorv_win_encoder/screen_encoder.h>

namespace zorv_call::video {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace dc = webrtc_bridge::desktop_capturer::ffi;

uint64_t cpu_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(zorv_win_encoder::thread_cpu_time()).count());
}

class PictureCallback final : public dc::DesktopCapturerCallback {
 public:
  PictureCallback(std::unique_ptr<PictureSink> sink, StillPacer pacer, std::shared_ptr<CaptureCounters> counters,
                  Flag ended)
      : sink_(std::move(sink)), pacer_(pacer), counters_(std::move(counters)), ended_(std::move(ended)) {}

  void on_capture_result(dc::CaptureResult result, std::unique_ptr<livekit_ffi::DesktopFrame> frame) override {
    const uint64_t t0 = cpu_us();
    // A temporary error or a missing frame only counts as an empty poll; the loop simply tries
    // again at its next turn.
    if (result == dc::CaptureResult::ErrorTemporary || (result == dc::CaptureResult::Succeeded && (!frame || frame->is_null()))) {
      counters_->empty.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (result == dc::CaptureResult::ErrorPermanent) {
      zorv_rt::logger("zorv_call::video")->warn("the screen capture ended with an error");
      ended_->store(true);
      return;
    }
    counters_->pictures.fetch_add(1, std::memory_order_relaxed);
    const auto w = static_cast<uint32_t>(frame->width()), h = static_cast<uint32_t>(frame->height());
    const auto stride = static_cast<uint32_t>(frame->stride());
    // With a step of 8 a 1920 x 1080 picture is judged by 240 x 135 = 32,400 pixels. A change that
    // misses all of them counts as the same picture and goes out with the next repeat.
    const uint64_t hash = sample_hash(frame->data(), size_t{stride} * h, stride, w, h, 8);
    counters_->looking.fetch_add(cpu_us() - t0, std::memory_order_relaxed);
    const auto now = Clock::now();
    if (pacer_.admit(hash, now, *counters_, now)) {
      const uint64_t t1 = cpu_us();
      // The picture points into the frame's own memory, which is freed when this callback returns,
      // so the pointer must not be used after that.
      sink_->deliver(MemoryPicture{stride, w, h, frame->data()});
      counters_->handing_on.fetch_add(cpu_us() - t1, std::memory_order_relaxed);
    }
  }

 private:
  std::unique_ptr<PictureSink> sink_;
  StillPacer pacer_;
  std::shared_ptr<CaptureCounters> counters_;
  Flag ended_;
};

}  // namespace

uint64_t sample_hash(const uint8_t* pixels, size_t length, uint32_t stride, uint32_t width, uint32_t height,
                     uint32_t step) {
  uint64_t hash = 0xcbf29ce484222325ull;
  // Mixes a whole value at a time, not single bytes. The size goes in first, so a resize changes
  // the hash even when the sampled pixels agree.
  auto mix = [&](uint64_t v) { hash = (hash ^ v) * 0x100000001b3ull; };
  mix(width);
  mix(height);
  // A step of 0 would never advance the loops below, so only the size is hashed.
  if (step == 0) return hash;
  for (uint64_t y = step / 2; y < height; y += step) {
    // Stops at the first sampled row that does not lie wholly within length; the 64-bit arithmetic
    // keeps the test itself from overflowing.
    if (uint64_t{stride} * y + uint64_t{width} * 4 > length) break;
    const uint8_t* row = pixels + stride * y;
    for (uint64_t x = step / 2; x < width; x += step) {
      const uint8_t* p = row + x * 4;
      mix(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    }
  }
  return hash;
}

std::atomic<uint32_t>& captured_picture_rate() {
  static std::atomic<uint32_t> rate{0};
  return rate;
}

MemoryCaptureEnd run_memory_capture(const MemoryCaptureArgs& args, std::unique_ptr<PictureSink> sink) {
  livekit_ffi::DesktopCapturerOptions options;
  options.source_type = args.kind == 1 ? 1 : 0;
  options.include_cursor = true;
  auto capturer = livekit_ffi::new_desktop_capturer(options);
  if (!capturer) return MemoryCaptureEnd::NoCapturer;

  // The callback owns the sink from here on, so an early return below destroys both.
  auto callback = std::make_shared<PictureCallback>(std::move(sink), StillPacer(args.interval), args.counters,
                                                    args.ended);
  const auto sources = capturer->get_source_list();
  // Kind 2 takes the first source listed and goes on without a selection when there is none; the
  // other kinds need the exact id.
  if (args.kind == 2) {
    if (!sources.empty()) capturer->select_source(sources.front().id);
  } else {
    auto it = std::find_if(sources.begin(), sources.end(),
                           [&](const auto& s) { return static_cast<uint64_t>(s.id) == args.source_id; });
    if (it == sources.end()) return MemoryCaptureEnd::SourceGone;
    capturer->select_source(it->id);
  }
  capturer->start(std::make_unique<dc::DesktopCapturerCallbackWrapper>(callback));

  CapturePacing pacing(args.interval, args.counters, args.taken);
  while (!args.ended->load()) {
    const auto t0 = Clock::now();
    capturer->capture_frame();
    pacing.after_poll(t0);
    // Checked after the sleep, so a stop set meanwhile prevents another capture; one that was set
    // before the start still lets a single poll through.
    if (args.stop->load()) break;
  }
  return MemoryCaptureEnd::Ended;
}

}  // namespace zorv_call::video
