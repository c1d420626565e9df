#pragma once
// A library video source for tests: a thread pushes moving I420 test-pattern frames at a fixed
// rate while the source lives, so that a sender has something to encode. With `noise` the luma
// plane is random each frame, which no encoder can squeeze: the sender uses all the rate it gets.
// With `speckled` only the top eight rows are random: cheap to send, yet no two frames encode alike
// (the pattern alone moves as one picture, sent as the same bytes frame after frame).
#include <api/video/i420_buffer.h>
#include <media/base/adapted_video_track_source.h>
#include <rtc_base/ref_counted_object.h>
#include <rtc_base/time_utils.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace bridge_test {

class TestPatternSource : public rtc::AdaptedVideoTrackSource {
 public:
  static rtc::scoped_refptr<TestPatternSource> start(int width, int height, int fps = 30, bool noise = false,
                                                     bool speckled = false) {
    auto source = rtc::make_ref_counted<TestPatternSource>();
    source->noise_ = noise;
    source->speckled_ = speckled;
    source->thread_ = std::thread([raw = source.get(), width, height, fps] { raw->run(width, height, fps); });
    return source;
  }
  ~TestPatternSource() override { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  void run(int width, int height, int fps) {
    std::minstd_rand random(42);
    for (int n = 0; !stop_; ++n) {
      auto buffer = webrtc::I420Buffer::Create(width, height);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          buffer->MutableDataY()[y * buffer->StrideY() + x] =
              static_cast<uint8_t>(noise_ || (speckled_ && y < 8) ? random() : (x + y + 4 * n) & 0xff);
      for (int y = 0; y < (height + 1) / 2; ++y)
        for (int x = 0; x < (width + 1) / 2; ++x) {
          buffer->MutableDataU()[y * buffer->StrideU() + x] = static_cast<uint8_t>(64 + x);
          buffer->MutableDataV()[y * buffer->StrideV() + x] = static_cast<uint8_t>(192 - y);
        }
      OnFrame(webrtc::VideoFrame::Builder()
                  .set_video_frame_buffer(buffer)
                  .set_timestamp_us(rtc::TimeMicros())
                  .set_rotation(webrtc::kVideoRotation_0)
                  .build());
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 / fps));
    }
  }

  bool noise_ = false;
  bool speckled_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bridge_test
