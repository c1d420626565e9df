#pragma once
// The screen sound pump: moves the 10 ms chunks of a shared screen's sound (16-bit stereo at
// 48000 Hz, from the loopback capture) into the native source of "screen_share_audio". It skips
// ahead when it fell 90 ms behind and drops a chunk the source does not take; it ends when the
// capture closes its channel. It never unpublishes anything.
//
// Threads: the pump is one task on the asynchronous runtime.
// Cancellation: never cancelled; it ends when the capture closes its channel. Errors: none; a chunk
// the source refuses is dropped.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "audio/shared_audio.h"
#include "livekit_ffi/audio_track_source.h"
#include "zorv_rt/mpsc_unbounded.h"

namespace zorv_call::session {

boost::asio::awaitable<void> share_sound_pump(std::shared_ptr<livekit_ffi::AudioTrackSource> source,
                                              zorv_rt::mpsc::UnboundedReceiver<AudioChunk> chunks);

// Spawns the pump on the current runtime, detached.
void spawn_share_sound_pump(std::shared_ptr<livekit_ffi::AudioTrackSource> source,
                            zorv_rt::mpsc::UnboundedReceiver<AudioChunk> chunks);

}  // namespace zorv_call::session
