/*
 * Passes a track's 16-bit audio to an observer, untouched when its format already matches the
 * sink's and otherwise through one reused 10 ms frame. AudioTrack registers sinks with the library
 * by raw pointer and keeps a shared reference to each one until it is unregistered, doing both
 * under one mutex.
 */
#include "livekit_ffi/audio_sink.h"

#include <audio/remix_resample.h>
#include <rtc_base/checks.h>

#include "livekit_ffi/media_stream.h"
#include "webrtc_bridge/ffi_guard.h"

namespace livekit_ffi {

NativeAudioSink::NativeAudioSink(std::unique_ptr<webrtc_bridge::audio_track::ffi::AudioSinkWrapper> observer,
                                 int32_t sample_rate, int32_t num_channels)
    : observer_(std::move(observer)), sample_rate_(sample_rate), num_channels_(num_channels) {
  // The frame's rate and channel count tell the remix step what to produce. At 48000 Hz stereo, 10
  // ms is 480 samples per channel, 960 values in all.
  frame_.sample_rate_hz_ = sample_rate;
  frame_.num_channels_ = static_cast<size_t>(num_channels);
  frame_.samples_per_channel_ = static_cast<size_t>(sample_rate / 100);
}

void NativeAudioSink::OnData(const void* audio_data, int bits_per_sample, int sample_rate,
                             size_t number_of_channels, size_t number_of_frames) {
  // The data is read as int16_t below, so any other sample width aborts the process.
  RTC_CHECK_EQ(16, bits_per_sample);
  const auto* samples = static_cast<const int16_t*>(audio_data);
  if (sample_rate == sample_rate_ && number_of_channels == static_cast<size_t>(num_channels_)) {
    observer_->on_data({samples, number_of_frames * number_of_channels}, sample_rate,
                       static_cast<uint32_t>(number_of_channels), static_cast<uint32_t>(number_of_frames));
    return;
  }
  // Down-mix, resample to the sink's rate, up-mix mono to stereo: the library's remix path.
  webrtc::voe::RemixAndResample(samples, number_of_frames, number_of_channels, sample_rate, &resampler_, &frame_);
  observer_->on_data({frame_.data(), frame_.samples_per_channel_ * frame_.num_channels_}, sample_rate_,
                     static_cast<uint32_t>(num_channels_), static_cast<uint32_t>(sample_rate_ / 100));
}

std::shared_ptr<NativeAudioSink> new_native_audio_sink(
    std::unique_ptr<webrtc_bridge::audio_track::ffi::AudioSinkWrapper> observer, int32_t sample_rate,
    int32_t num_channels) {
  return std::make_shared<NativeAudioSink>(std::move(observer), sample_rate, num_channels);
}

// Unregisters each sink before its reference is dropped, as the library holds only the raw
// pointer.
AudioTrack::~AudioTrack() {
  std::lock_guard lock(mutex_);
  for (auto& sink : sinks_) audio_track()->RemoveSink(sink.get());
  sinks_.clear();
}

webrtc::AudioTrackInterface* AudioTrack::audio_track() const {
  return static_cast<webrtc::AudioTrackInterface*>(track_.get());
}

void AudioTrack::add_sink(const std::shared_ptr<NativeAudioSink>& sink) {
  webrtc_bridge::deref(sink, "livekit_ffi::NativeAudioSink");
  std::lock_guard lock(mutex_);
  audio_track()->AddSink(sink.get());
  sinks_.push_back(sink);
}

void AudioTrack::remove_sink(const std::shared_ptr<NativeAudioSink>& sink) {
  std::lock_guard lock(mutex_);
  // The library must forget the raw pointer before the list gives up its reference.
  audio_track()->RemoveSink(sink.get());
  std::erase(sinks_, sink);
}

}  // namespace livekit_ffi
