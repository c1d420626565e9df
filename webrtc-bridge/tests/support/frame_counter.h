#pragma once
// A video sink that counts the frames it is given and keeps the last one's width; safe to read
// from any thread.
#include <atomic>

#include <api/video/video_frame.h>
#include <api/video/video_sink_interface.h>

namespace bridge_test {

class FrameCounter : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    width = frame.width();
    ++frames;
  }
  std::atomic<int> frames{0};
  std::atomic<int> width{0};
};

}  // namespace bridge_test
