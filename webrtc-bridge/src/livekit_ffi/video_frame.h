#pragma once
// One library video frame, and the builder the engine makes frames with.
#include <api/video/video_frame.h>

#include <cstdint>
#include <memory>

#include "livekit_ffi/video_frame_buffer.h"

namespace livekit_ffi {

class VideoFrame {
 public:
  explicit VideoFrame(webrtc::VideoFrame frame) : frame_(std::move(frame)) {}

  uint32_t rotation() const { return static_cast<uint32_t>(frame_.rotation()); }
  uint32_t timestamp() const { return frame_.timestamp(); }
  int64_t timestamp_us() const { return frame_.timestamp_us(); }
  // One more reference to the frame's buffer.
  std::unique_ptr<VideoFrameBuffer> video_frame_buffer() const {
    return std::make_unique<VideoFrameBuffer>(frame_.video_frame_buffer());
  }

  const webrtc::VideoFrame& rtc_frame() const { return frame_; }

 private:
  webrtc::VideoFrame frame_;
};

class VideoFrameBuilder {
 public:
  // The builder takes its own reference; the caller keeps its buffer.
  void set_video_frame_buffer(const VideoFrameBuffer& buffer) { builder_.set_video_frame_buffer(buffer.rtc_buffer()); }
  // 0, 90, 180 or 270.
  void set_rotation(uint32_t rotation) { builder_.set_rotation(static_cast<webrtc::VideoRotation>(rotation)); }
  void set_timestamp_us(int64_t timestamp_us) { builder_.set_timestamp_us(timestamp_us); }
  // A new frame; the builder stays usable.
  std::unique_ptr<VideoFrame> build() { return std::make_unique<VideoFrame>(builder_.build()); }

 private:
  webrtc::VideoFrame::Builder builder_;
};

inline std::unique_ptr<VideoFrameBuilder> new_video_frame_builder() { return std::make_unique<VideoFrameBuilder>(); }

}  // namespace livekit_ffi
