#include "pictures/video_frame_stream.h"

#include <atomic>
#include <utility>

#include "webrtc_bridge/video_track.h"

namespace zorv_call {

namespace {

std::atomic<size_t> live_forwarders{0};

// On the library's decoding thread: hands each frame to the stream without waiting. The
// sender goes with the sink, which is how the stream learns that the track's wrapper went.
class FrameForwarder : public webrtc_bridge::video_track::ffi::VideoSink {
 public:
  explicit FrameForwarder(zorv_rt::mpsc::UnboundedSender<VideoFrameStream::Frame> frames)
      : frames_(std::move(frames)) {
    ++live_forwarders;
  }
  ~FrameForwarder() override { --live_forwarders; }
  void on_frame(std::unique_ptr<livekit_ffi::VideoFrame> frame) override {
    (void)frames_.send(std::move(frame));  // refused once the stream was closed: dropped
  }

 private:
  zorv_rt::mpsc::UnboundedSender<VideoFrameStream::Frame> frames_;
};

}  // namespace

VideoFrameStream VideoFrameStream::attach(const std::shared_ptr<livekit_ffi::VideoTrack>& track) {
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<Frame>();
  auto sink = livekit_ffi::new_native_video_sink(std::make_unique<webrtc_bridge::video_track::ffi::VideoSinkWrapper>(
      std::make_shared<FrameForwarder>(std::move(tx))));
  track->add_sink(sink);
  return VideoFrameStream(track, sink, std::move(rx));
}

VideoFrameStream::VideoFrameStream(std::weak_ptr<livekit_ffi::VideoTrack> track,
                                   std::shared_ptr<livekit_ffi::NativeVideoSink> sink, Frames frames)
    : track_(std::move(track)), sink_(sink), frames_(std::move(frames)) {}

VideoFrameStream::VideoFrameStream(VideoFrameStream&& other) noexcept
    : track_(std::move(other.track_)),
      sink_(std::move(other.sink_)),
      frames_(std::move(other.frames_)),
      closed_(std::exchange(other.closed_, true)) {}

VideoFrameStream& VideoFrameStream::operator=(VideoFrameStream&& other) noexcept {
  if (this != &other) {
    close();
    track_ = std::move(other.track_);
    sink_ = std::move(other.sink_);
    frames_ = std::move(other.frames_);
    closed_ = std::exchange(other.closed_, true);
  }
  return *this;
}

VideoFrameStream::~VideoFrameStream() { close(); }

boost::asio::awaitable<std::optional<VideoFrameStream::Frame>> VideoFrameStream::next() {
  if (closed_) co_return std::nullopt;
  co_return co_await frames_.recv();
}

void VideoFrameStream::close() {
  if (closed_) return;
  closed_ = true;
  auto track = track_.lock();
  auto sink = sink_.lock();
  if (track && sink) track->remove_sink(sink);
  track_.reset();
  sink_.reset();
  frames_.close();
  while (frames_.try_recv()) {
  }
}

size_t VideoFrameStream::attached_sinks_for_testing() { return live_forwarders.load(); }

}  // namespace zorv_call
