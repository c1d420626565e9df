#pragma once
// A library audio sink that converts what the track delivers to the rate and channel count the
// engine asked for (only when they differ) and hands it to the engine's sink box.
#include <api/audio/audio_frame.h>
#include <api/media_stream_interface.h>
#include <common_audio/resampler/include/push_resampler.h>

#include <memory>

#include "webrtc_bridge/audio_track.h"

namespace livekit_ffi {

class NativeAudioSink : public webrtc::AudioTrackSinkInterface {
 public:
  NativeAudioSink(std::unique_ptr<webrtc_bridge::audio_track::ffi::AudioSinkWrapper> observer, int32_t sample_rate,
                  int32_t num_channels);

  void OnData(const void* audio_data, int bits_per_sample, int sample_rate, size_t number_of_channels,
              size_t number_of_frames) override;
  int NumPreferredChannels() const override { return -1; }

 private:
  std::unique_ptr<webrtc_bridge::audio_track::ffi::AudioSinkWrapper> observer_;
  const int32_t sample_rate_;
  const int32_t num_channels_;
  webrtc::AudioFrame frame_;
  webrtc::PushResampler<int16_t> resampler_;
};

std::shared_ptr<NativeAudioSink> new_native_audio_sink(
    std::unique_ptr<webrtc_bridge::audio_track::ffi::AudioSinkWrapper> observer, int32_t sample_rate,
    int32_t num_channels);

}  // namespace livekit_ffi
