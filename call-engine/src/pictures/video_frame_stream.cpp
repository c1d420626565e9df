#include "pictures/video_frame_stream.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <zorv_rt/detail/channel_core.h>

#include "webrtc_bridge/video_track.h"

namespace zorv_call {

// The one frame between the decoding thread and the reader.
struct VideoFrameStream::Slot {
  std::mutex mu;
  Frame frame;         // guarded by mu; the newest frame not yet taken, or none
  bool ended = false;  // guarded by mu; the sink went, or the stream was closed
  zorv_rt::detail::WakerList readers{mu};

  // Puts `frame` in, handing back the one it replaced (to be dropped outside the lock).
  Frame put(Frame frame) {
    std::vector<zorv_rt::detail::WakerPtr> wake;
    {
      std::lock_guard lock(mu);
      if (ended) return frame;
      std::swap(this->frame, frame);
      wake = readers.snapshot_locked();
    }
    zorv_rt::detail::wake_all(wake);
    return frame;
  }

  // Ends the stream, handing back a frame still waiting.
  Frame end() {
    std::vector<zorv_rt::detail::WakerPtr> wake;
    Frame left;
    {
      std::lock_guard lock(mu);
      ended = true;
      left = std::move(frame);
      wake = readers.snapshot_locked();
    }
    zorv_rt::detail::wake_all(wake);
    return left;
  }
};

namespace {

std::atomic<size_t> live_forwarders{0};

// On the library's decoding thread: hands each frame to the stream without waiting. The
// forwarder goes with the sink, which is how the stream learns that the track's wrapper went.
class FrameForwarder : public webrtc_bridge::video_track::ffi::VideoSink {
 public:
  explicit FrameForwarder(std::shared_ptr<VideoFrameStream::Slot> slot) : slot_(std::move(slot)) { ++live_forwarders; }
  ~FrameForwarder() override {
    slot_->end();
    --live_forwarders;
  }
  void on_frame(std::unique_ptr<livekit_ffi::VideoFrame> frame) override {
    auto replaced = slot_->put(std::move(frame));  // dropped here, out of the slot's lock
  }

 private:
  std::shared_ptr<VideoFrameStream::Slot> slot_;
};

}  // namespace

std::optional<VideoFrameStream::Frames::PollOutput> VideoFrameStream::Frames::poll_take() {
  std::optional<PollOutput> out;
  std::lock_guard lock(slot_->mu);
  if (slot_->frame)
    out.emplace(std::move(slot_->frame));
  else if (slot_->ended)
    out.emplace();
  return out;
}

void VideoFrameStream::Frames::add_waker(const zorv_rt::detail::WakerPtr& w) { slot_->readers.add(w); }
void VideoFrameStream::Frames::remove_waker(const zorv_rt::detail::WakerPtr& w) { slot_->readers.remove(w); }

VideoFrameStream VideoFrameStream::attach(const std::shared_ptr<livekit_ffi::VideoTrack>& track) {
  auto slot = std::make_shared<Slot>();
  auto sink = livekit_ffi::new_native_video_sink(
      std::make_unique<webrtc_bridge::video_track::ffi::VideoSinkWrapper>(std::make_shared<FrameForwarder>(slot)));
  track->add_sink(sink);
  return VideoFrameStream(track, sink, Frames(std::move(slot)));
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
  co_return co_await zorv_rt::detail::poll_wait(frames_);
}

void VideoFrameStream::close() {
  if (closed_) return;
  closed_ = true;
  auto track = track_.lock();
  auto sink = sink_.lock();
  if (track && sink) track->remove_sink(sink);
  track_.reset();
  sink_.reset();
  auto left = frames_.slot_->end();
}

size_t VideoFrameStream::attached_sinks_for_testing() { return live_forwarders.load(); }

}  // namespace zorv_call
