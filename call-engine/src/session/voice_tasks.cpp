#include "session/voice_tasks.h"

#include <boost/asio/post.hpp>

#include "zorv_platform/audio/sound_priority.h"

namespace zorv_call::session {

zorv_rt::Handle voice_tasks() {
  static zorv_rt::Runtime* const runtime = [] {
    auto* made = new zorv_rt::Runtime({.worker_threads = 1, .worker_name = "zorv-voice"});
    // The one worker runs this before any task that comes after it.
    boost::asio::post(made->io(), [] { zorv_platform::audio::raise_to_sound_priority(); });
    return made;
  }();
  return runtime->handle();
}

}  // namespace zorv_call::session
