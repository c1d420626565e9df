#pragma once
// The library's audio processing outside any peer connection: the engine cleans captured audio
// in 10 ms chunks (echo cancellation, gain control, high-pass filter, noise suppression) and
// feeds what it plays as the echo reference.
#include <api/scoped_refptr.h>
#include <modules/audio_processing/include/audio_processing.h>

#include <cstdint>
#include <memory>
#include <span>

namespace livekit_ffi {

// One module serves one microphone, its chunks one at a time.
class AudioProcessingModule {
 public:
  // `noise_floor`: each captured chunk gets a floor of noise first (for the echo canceller).
  explicit AudioProcessingModule(rtc::scoped_refptr<webrtc::AudioProcessing> apm, bool noise_floor = false)
      : apm_(std::move(apm)), noise_floor_(noise_floor) {}

  // One 10 ms chunk (sample_rate / 100 frames per channel, interleaved 16-bit) from `src` to `dst`;
  // the same buffer may be both. The library's status: 0 on success.
  int32_t process_stream(std::span<const int16_t> src, std::span<int16_t> dst, int32_t sample_rate,
                         int32_t num_channels) const;
  // One chunk of the playout signal, the echo reference.
  int32_t process_reverse_stream(std::span<const int16_t> src, std::span<int16_t> dst, int32_t sample_rate,
                                 int32_t num_channels) const;

  webrtc::AudioProcessing* rtc_apm() const { return apm_.get(); }

 private:
  rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
  bool noise_floor_;
  mutable uint32_t noise_state_ = 0x2545f491u;
};

std::unique_ptr<AudioProcessingModule> create_apm(bool echo_canceller_enabled, bool gain_controller_enabled,
                                                  bool high_pass_filter_enabled, bool noise_suppression_enabled);

}  // namespace livekit_ffi
