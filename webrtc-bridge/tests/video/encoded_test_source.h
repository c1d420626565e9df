#pragma once
// A video source of pre-encoded access units for tests, standing in for the bridge's video source:
// it wraps each access unit in a livekit::EncodedVideoFrameBuffer with its own key-frame flag,
// rate-control state and delivery, paces on the delivery, and answers key-frame requests by
// jumping to the next key frame of its stream.
#include <api/video/video_frame.h>
#include <media/base/adapted_video_track_source.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "video_coding/encoded_video_frame_buffer.h"
#include "video_test_support.h"

namespace video_test {

class EncodedTestSource : public rtc::AdaptedVideoTrackSource {
 public:
  // `codec` is the capture side's number (0 H.264, 1 H.265, ...). Starts at `first` (a delta
  // frame makes the receiver ask for a key frame at once).
  EncodedTestSource(std::vector<AccessUnit> units, int32_t codec, int width, int height, size_t first = 0);
  ~EncodedTestSource() override;

  void start();
  // Ends the capture thread; on_capture is not called after this returns.
  void stop();
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }

  int key_frame_requests() const { return key_frame_requests_; }
  int frames_sent() const { return frames_sent_; }
  livekit::EncodedRateTarget last_rate() const;
  // Called with each frame's capture time (microseconds) before it is handed on.
  std::function<void(int64_t)> on_capture;

 private:
  void run();
  size_t next_key_after(size_t index) const;

  const std::vector<AccessUnit> units_;
  const int32_t codec_;
  const int width_, height_;
  size_t index_;
  std::shared_ptr<std::atomic<bool>> key_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<livekit::EncodedRateControlState> rate_ = std::make_shared<livekit::EncodedRateControlState>();
  std::shared_ptr<livekit::EncodedDelivery> delivery_ = std::make_shared<livekit::EncodedDelivery>();
  std::atomic<int> key_frame_requests_{0};
  std::atomic<int> frames_sent_{0};
  mutable std::mutex rate_mutex_;
  livekit::EncodedRateTarget last_rate_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace video_test
