#pragma once
// The picture channel of one watcher of a video: a single value, the newest decoded picture (none
// at first). Each send replaces the value and wakes every receiver; the sender sees when the last
// receiver has gone.
//
// Threads: any; one sender, any number of receivers, each on its own thread or task.
// Cancellation: a receiver's wait may be dropped at any time. Errors: none; a closed sender ends
// every receiver's wait.
#include <memory>

#include "pictures/video_picture.h"
#include "zorv_rt/watch.h"

namespace zorv_call::session {

using PictureValue = std::shared_ptr<VideoPicture>;  // null: no picture yet
using PictureSender = zorv_rt::watch::Sender<PictureValue>;
using PictureReceiver = zorv_rt::watch::Receiver<PictureValue>;

}  // namespace zorv_call::session
