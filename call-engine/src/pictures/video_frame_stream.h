#pragma once
// The decoded frames of a video track, in order, as an awaitable stream: attaching puts a sink
// on the track, closing (or destroying the stream) takes it off again. The stream ends when
// the track's bridge wrapper goes (the track ended and nobody holds it) or when it is closed.
// The stream holds the track only weakly, so a watcher never keeps an ended track alive.
//
//   auto stream = VideoFrameStream::attach(track);
//   while (auto frame = co_await stream.next()) use(**frame);
//
// Frames arrive on the library's decoding thread and wait, unbounded, until taken: the reader
// is expected to take them as fast as they come (it only wraps each one). One task at a time
// may use a stream; close() may be called from any thread.
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <zorv_rt/mpsc_unbounded.h>

#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/video_frame.h"
#include "livekit_ffi/video_sink.h"

namespace zorv_call {

class VideoFrameStream {
 public:
  using Frame = std::unique_ptr<livekit_ffi::VideoFrame>;
  using Frames = zorv_rt::mpsc::UnboundedReceiver<Frame>;

  static VideoFrameStream attach(const std::shared_ptr<livekit_ffi::VideoTrack>& track);

  VideoFrameStream(VideoFrameStream&& other) noexcept;
  VideoFrameStream& operator=(VideoFrameStream&&) noexcept;
  ~VideoFrameStream();

  // The next frame; nullopt once the stream has ended or was closed.
  boost::asio::awaitable<std::optional<Frame>> next();
  // The frames as a select source (its value: nullopt once ended).
  Frames& frames() { return frames_; }

  // Takes the sink off the track and drops the frames still waiting; later frames are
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
