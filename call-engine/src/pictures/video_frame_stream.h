#pragma once
// The decoded frames of a video track as an awaitable stream: attaching puts a sink on the
// track, closing (or destroying the stream) takes it off again. The stream ends when the
// track's bridge wrapper goes (the track ended and nobody holds it) or when it is closed.
// The stream holds the track only weakly, so a watcher never keeps an ended track alive.
//
//   auto stream = VideoFrameStream::attach(track);
//   while (auto frame = co_await stream.next()) use(**frame);
//
// It keeps one frame: a frame that arrives while the one before has not been taken replaces
// it, so a reader that stalls finds the newest frame and nothing piled up behind it.
// Frames arrive on the library's decoding thread and never wait there. One task at a time may
// read a stream; close() may be called from any thread.
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <zorv_rt/detail/waker.h>

#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/video_frame.h"
#include "livekit_ffi/video_sink.h"

namespace zorv_call {

class VideoFrameStream {
 public:
  using Frame = std::unique_ptr<livekit_ffi::VideoFrame>;
  struct Slot;

  // The frame waiting, as a select source: its value is the frame, or nullopt once the stream
  // has ended and no frame waits.
  class Frames {
   public:
    using PollOutput = std::optional<Frame>;
    std::optional<PollOutput> poll_take();
    void add_waker(const zorv_rt::detail::WakerPtr& w);
    void remove_waker(const zorv_rt::detail::WakerPtr& w);

   private:
    friend class VideoFrameStream;
    explicit Frames(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<Slot> slot_;
  };

  static VideoFrameStream attach(const std::shared_ptr<livekit_ffi::VideoTrack>& track);

  VideoFrameStream(VideoFrameStream&& other) noexcept;
  VideoFrameStream& operator=(VideoFrameStream&&) noexcept;
  ~VideoFrameStream();

  // The next frame; nullopt once the stream has ended or was closed.
  boost::asio::awaitable<std::optional<Frame>> next();
  Frames& frames() { return frames_; }

  // Takes the sink off the track and drops the frame still waiting; later frames are
  // dropped. Closing again does nothing.
  void close();

  // Sinks of all streams that are still on a track (a closed stream's sink is not).
  static size_t attached_sinks_for_testing();

 private:
  VideoFrameStream(std::weak_ptr<livekit_ffi::VideoTrack> track, std::shared_ptr<livekit_ffi::NativeVideoSink> sink,
                   Frames frames);

  std::weak_ptr<livekit_ffi::VideoTrack> track_;
  // Ours until close(); the track holds its own reference while the sink is on it.
  std::weak_ptr<livekit_ffi::NativeVideoSink> sink_;
  Frames frames_;
  bool closed_ = false;
};

}  // namespace zorv_call
