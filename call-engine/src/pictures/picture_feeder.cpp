#include "pictures/picture_feeder.h"

#include <utility>
#include <variant>

#include <zorv_rt/select.h>

namespace zorv_call {

namespace {

// Until nobody watches or the stream ends. The select looks at the two in a random order each
// time, so a steady flow of frames never hides that the watchers left.
boost::asio::awaitable<void> feed(VideoFrameStream& stream, const PictureSender& sender) {
  for (;;) {
    auto event = co_await zorv_rt::select(stream.frames(), sender.receivers_gone());
    if (event.index() == 1) co_return;
    auto& frame = std::get<0>(event);
    if (!frame) co_return;
    auto rotation = static_cast<uint16_t>((*frame)->rotation());
    auto picture = VideoPicture::from_frame((*frame)->video_frame_buffer(), rotation);
    frame->reset();  // the picture holds its own reference to the buffer
    if (!sender.send(std::move(picture))) co_return;
  }
}

}  // namespace

boost::asio::awaitable<void> picture_feeder(VideoFrameStream stream, PictureSender sender) {
  co_await feed(stream, sender);
  stream.close();
  { auto gone = std::move(sender); }
}

boost::asio::awaitable<void> screen_picture_feeder(VideoFrameStream stream, PictureSender sender,
                                                   std::function<void()> one_watcher_fewer) {
  co_await feed(stream, sender);
  stream.close();
  if (one_watcher_fewer) one_watcher_fewer();
  { auto gone = std::move(sender); }
}

}  // namespace zorv_call
