#pragma once
// The picture channel: where a watched video's pictures go, one channel per watcher. It holds
// only the newest picture (none, a null pointer, until the first one), so a slow reader skips
// the pictures in between and never pays for their conversion. The sending side fails once
// no receiver is left and can wait for that moment (`receivers_gone()`, `closed()`); when it
// goes, the receivers keep the last picture and learn that no further one comes.
//
//   auto [tx, rx] = picture_channel();
//   tx.send(picture);                        // fails, handing it back, with nobody listening
//   if (co_await rx.changed()) show(rx.borrow_and_update());
//
// Distinct objects: safe from any thread. One receiver: one thread at a time.
#include <memory>
#include <utility>

#include <zorv_rt/watch.h>

#include "pictures/video_picture.h"

namespace zorv_call {

using PictureSender = zorv_rt::watch::Sender<std::shared_ptr<VideoPicture>>;
using PictureReceiver = zorv_rt::watch::Receiver<std::shared_ptr<VideoPicture>>;

inline std::pair<PictureSender, PictureReceiver> picture_channel() {
  return zorv_rt::watch::channel<std::shared_ptr<VideoPicture>>(nullptr);
}

}  // namespace zorv_call
