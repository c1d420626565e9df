#include "session/screen_sound_pump.h"

#include "session/microphone_pump.h"
#include "zorv_rt/runtime.h"

namespace zorv_call::session {

boost::asio::awaitable<void> share_sound_pump(std::shared_ptr<livekit_ffi::AudioTrackSource> source,
                                              zorv_rt::mpsc::UnboundedReceiver<AudioChunk> chunks) {
  const PumpSource into{std::move(source), 48000, 2, 0};
  for (;;) {
    auto chunk = co_await chunks.recv();
    if (!chunk) co_return;
    trim_backlog(chunks, *chunk, "the sound of the screen");
    // A chunk that is not 10 ms of stereo, or that the library refuses, is left out.
    (void)co_await capture_into(into, *chunk, 48000, 2);
  }
}

void spawn_share_sound_pump(std::shared_ptr<livekit_ffi::AudioTrackSource> source,
                            zorv_rt::mpsc::UnboundedReceiver<AudioChunk> chunks) {
  zorv_rt::spawn(share_sound_pump(std::move(source), std::move(chunks)), "screen sound pump").detach();
}

}  // namespace zorv_call::session
