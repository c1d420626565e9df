#pragma once
// The feeders of the picture channels: one task per watch of a remote video. Each decoded
// frame of the stream becomes a VideoPicture (nothing of its pixels read) and replaces the
// channel's picture. A feeder ends when nobody watches any more (the last receiver went, or
// a send found none) or when the stream ends; it then closes the stream, so the sink leaves
// the track, and drops the sender, so the receivers see the channel closed.
//
//   auto [tx, rx] = picture_channel();
//   runtime.spawn(picture_feeder(VideoFrameStream::attach(track), std::move(tx)), "pictures");
//   return rx;   // to the watcher
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "pictures/picture_channel.h"
#include "pictures/video_frame_stream.h"

namespace zorv_call {

// For a remote camera and every source but a shared screen.
boost::asio::awaitable<void> picture_feeder(VideoFrameStream stream, PictureSender sender);

// For a remote shared screen: once the stream is closed, `one_watcher_fewer` runs (the
// session counts one picture window fewer on that screen), then the sender goes.
boost::asio::awaitable<void> screen_picture_feeder(VideoFrameStream stream, PictureSender sender,
                                                   std::function<void()> one_watcher_fewer);

}  // namespace zorv_call
