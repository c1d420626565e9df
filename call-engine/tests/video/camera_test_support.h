#pragma once
// What the camera tests share: an owner that counts its end-of-camera tasks, and a sink on a
// local video track over a camera's source.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/video_frame.h"
#include "livekit_ffi/video_sink.h"
#include "video/camera_owner.h"
#include "zorv_rt/log.h"
#include "zorv_test/eventually.h"
#include "zorv_test/log_lines.h"

namespace camera_test {

struct CountingOwner : zorv_call::CameraOwner {
  std::atomic<int> ended{0};
  boost::asio::awaitable<void> end_camera() override {
    ++ended;
    co_return;
  }
};

struct ReceivedFrame {
  uint32_t width;
  uint32_t height;
  int64_t timestamp_us;
  std::vector<uint8_t> first_row;
};

struct FrameRecorder : webrtc_bridge::video_track::ffi::VideoSink {
  std::mutex mutex;
  std::vector<ReceivedFrame> frames;
  void on_frame(std::unique_ptr<livekit_ffi::VideoFrame> frame) override {
    auto buffer = frame->video_frame_buffer()->to_i420();
    ReceivedFrame f{buffer->width(), buffer->height(), frame->timestamp_us(), {}};
    f.first_row.assign(buffer->data_y(), buffer->data_y() + buffer->width());
    std::lock_guard lock(mutex);
    frames.push_back(std::move(f));
  }
  std::vector<ReceivedFrame> snapshot() {
    std::lock_guard lock(mutex);
    return frames;
  }
};

// A local track over the source, as a call publishes it, with a sink on it.
struct LocalTrack {
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory = livekit_ffi::create_default_peer_connection_factory();
  std::shared_ptr<livekit_ffi::VideoTrack> track;
  std::shared_ptr<FrameRecorder> recorder = std::make_shared<FrameRecorder>();
  std::shared_ptr<livekit_ffi::NativeVideoSink> sink;

  explicit LocalTrack(const std::shared_ptr<livekit_ffi::VideoTrackSource>& source) {
    track = std::static_pointer_cast<livekit_ffi::VideoTrack>(factory->create_video_track("camera", source));
    sink = livekit_ffi::new_native_video_sink(
        std::make_unique<webrtc_bridge::video_track::ffi::VideoSinkWrapper>(recorder));
    track->add_sink(sink);
  }
  ~LocalTrack() { track->remove_sink(sink); }
};

// The lines logged to "zorv_call::video" while it lives, at info level and above.
class VideoLog : public zorv_test::LogLines {
 public:
  VideoLog() : zorv_test::LogLines({"zorv_call::video"}, spdlog::level::info) {}
};

using zorv_test::eventually;

}  // namespace camera_test
