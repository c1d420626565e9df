/*
 * Hands each audio block to the shared sink inside ffi_entry, so an exception thrown by the sink
 * ends the process instead of unwinding into the caller.
 */
#include "webrtc_bridge/audio_track.h"

#include "webrtc_bridge/ffi_guard.h"

namespace webrtc_bridge::audio_track::ffi {

#define ZORV_AS_WRAPPER "webrtc_bridge::audio_track::ffi::AudioSinkWrapper"

// Resetting here, not in the implicit member destruction that follows, keeps a last-owner sink's
// destructor under the guard.
AudioSinkWrapper::~AudioSinkWrapper() {
  ffi_entry("<" ZORV_AS_WRAPPER " as Drop>::drop", [&] { sink_.reset(); });
}

void AudioSinkWrapper::on_data(std::span<const int16_t> data, int32_t sample_rate, uint32_t num_channels,
                               uint32_t num_frames) {
  ffi_entry(ZORV_AS_WRAPPER "::on_data", [&] { sink_->on_data(data, sample_rate, num_channels, num_frames); });
}

}  // namespace webrtc_bridge::audio_track::ffi
