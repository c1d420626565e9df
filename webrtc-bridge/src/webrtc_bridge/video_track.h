#pragma once
// Engine side of a video sink (module webrtc_bridge::video_track::ffi): decoded frames of a track,
// on the library thread that delivers them.
#include <memory>

namespace livekit_ffi {
class VideoFrame;
}

namespace webrtc_bridge::video_track::ffi {

// 32 bytes, copied by value.
struct VideoSourceConstraints {
  bool has_min_fps = false;
  double min_fps = 0;
  bool has_max_fps = false;
  double max_fps = 0;
};

class VideoSink {
 public:
  virtual ~VideoSink() = default;
  virtual void on_frame(std::unique_ptr<livekit_ffi::VideoFrame> frame) = 0;
  virtual void on_discarded_frame() {}
  virtual void on_constraints_changed(VideoSourceConstraints) {}
};

class VideoSinkWrapper {
 public:
  explicit VideoSinkWrapper(std::shared_ptr<VideoSink> sink) : sink_(std::move(sink)) {}
  ~VideoSinkWrapper();
  VideoSinkWrapper(const VideoSinkWrapper&) = delete;
  VideoSinkWrapper& operator=(const VideoSinkWrapper&) = delete;

  void on_frame(std::unique_ptr<livekit_ffi::VideoFrame> frame);
  void on_discarded_frame();
  void on_constraints_changed(VideoSourceConstraints constraints);

 private:
  std::shared_ptr<VideoSink> sink_;
};

}  // namespace webrtc_bridge::video_track::ffi
