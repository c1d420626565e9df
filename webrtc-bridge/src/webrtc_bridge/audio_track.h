#pragma once
// Engine side of an audio sink (module webrtc_bridge::audio_track::ffi): 10 ms of interleaved
// 16-bit audio at the rate and channel count the sink was made for. Remote tracks deliver on the
// synthetic audio device's thread, local tracks on their source's delivery thread.
#include <cstdint>
#include <memory>
#include <span>

namespace webrtc_bridge::audio_track::ffi {

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // The samples are valid only during the call.
  virtual void on_data(std::span<const int16_t> data, int32_t sample_rate, uint32_t num_channels,
                       uint32_t num_frames) = 0;
};

class AudioSinkWrapper {
 public:
  explicit AudioSinkWrapper(std::shared_ptr<AudioSink> sink) : sink_(std::move(sink)) {}
  ~AudioSinkWrapper();
  AudioSinkWrapper(const AudioSinkWrapper&) = delete;
  AudioSinkWrapper& operator=(const AudioSinkWrapper&) = delete;

  void on_data(std::span<const int16_t> data, int32_t sample_rate, uint32_t num_channels, uint32_t num_frames);

 private:
  std::shared_ptr<AudioSink> sink_;
};

}  // namespace webrtc_bridge::audio_track::ffi
