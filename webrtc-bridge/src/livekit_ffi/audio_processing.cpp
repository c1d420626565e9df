#include "livekit_ffi/audio_processing.h"

#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_canceller3_factory.h>

#include <algorithm>

namespace livekit_ffi {

namespace {

// The same configuration serves input and output: the chunk is processed in place.
webrtc::StreamConfig stream_config(int32_t sample_rate, int32_t num_channels) {
  return webrtc::StreamConfig(sample_rate, static_cast<size_t>(num_channels));
}

// The library reads and writes sample_rate / 100 x channels samples whatever the slices hold: a
// shorter slice is refused rather than overrun.
bool holds_one_chunk(std::span<const int16_t> src, std::span<int16_t> dst, const webrtc::StreamConfig& config) {
  const size_t needed = config.num_samples();
  return src.size() >= needed && dst.size() >= needed;
}

// Until the canceller has found where in the microphone the speakers come back (it needs echo to
// find it, and with headphones or a far speaker there is none), it takes the echo to be as loud
// as what is played and holds back every word said over the far voice: seconds at every call's
// start, and again after each change of the delay it believes in. Here it takes the unknown echo
// to be 60 dB down: a far voice that the other side's gain control brings near full scale, with
// the reverberation the canceller adds to it, still hid the softer syllables of a near one at
// 40 dB. A real echo is found within a second of the far voice and cancelled as before.
constexpr float kUnknownEchoPathGain = 0.001f;

// A microphone that gives exact silence between words (a speech file, a device or a driver with
// a noise gate) leaves the echo canceller without the noise floor every real microphone has.
// With a far voice playing and no echo at all, it then held back the start of near words by 50 dB
// for 100 to 150 ms, more than once a call; with a floor of noise under the capture, in about one
// call of ten. The floor is a microphone's own: white noise 75 dB under full scale, which the
// noise suppression takes out again where it is on.
constexpr int kNoiseFloorAmplitude = 10;

void add_noise_floor(std::span<const int16_t> src, std::span<int16_t> dst, size_t samples, uint32_t& state) {
  for (size_t i = 0; i < samples; ++i) {
    state = state * 1664525u + 1013904223u;
    const int noise = static_cast<int>(state >> 16) % (2 * kNoiseFloorAmplitude + 1) - kNoiseFloorAmplitude;
    dst[i] = static_cast<int16_t>(std::clamp(src[i] + noise, -32768, 32767));
  }
}

webrtc::EchoCanceller3Config echo_canceller_config() {
  webrtc::EchoCanceller3Config config;
  config.ep_strength.default_gain = kUnknownEchoPathGain;
  return config;
}

}  // namespace

int32_t AudioProcessingModule::process_stream(std::span<const int16_t> src, std::span<int16_t> dst,
                                              int32_t sample_rate, int32_t num_channels) const {
  if (sample_rate <= 0) return webrtc::AudioProcessing::kBadSampleRateError;
  if (num_channels <= 0) return webrtc::AudioProcessing::kBadNumberChannelsError;
  const auto config = stream_config(sample_rate, num_channels);
  if (!holds_one_chunk(src, dst, config)) return webrtc::AudioProcessing::kBadDataLengthError;
  if (!noise_floor_) return apm_->ProcessStream(src.data(), config, config, dst.data());
  add_noise_floor(src, dst, config.num_samples(), noise_state_);
  return apm_->ProcessStream(dst.data(), config, config, dst.data());
}

int32_t AudioProcessingModule::process_reverse_stream(std::span<const int16_t> src, std::span<int16_t> dst,
                                                      int32_t sample_rate, int32_t num_channels) const {
  if (sample_rate <= 0) return webrtc::AudioProcessing::kBadSampleRateError;
  if (num_channels <= 0) return webrtc::AudioProcessing::kBadNumberChannelsError;
  const auto config = stream_config(sample_rate, num_channels);
  if (!holds_one_chunk(src, dst, config)) return webrtc::AudioProcessing::kBadDataLengthError;
  return apm_->ProcessReverseStream(src.data(), config, config, dst.data());
}

std::unique_ptr<AudioProcessingModule> create_apm(bool echo_canceller_enabled, bool gain_controller_enabled,
                                                  bool high_pass_filter_enabled, bool noise_suppression_enabled) {
  webrtc::AudioProcessingBuilder builder;
  if (echo_canceller_enabled)
    builder.SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(echo_canceller_config()));
  auto apm = builder.Create();
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = echo_canceller_enabled;
  config.gain_controller2.enabled = gain_controller_enabled;
  config.gain_controller2.adaptive_digital.enabled = gain_controller_enabled;
  config.high_pass_filter.enabled = high_pass_filter_enabled;
  config.noise_suppression.enabled = noise_suppression_enabled;
  apm->ApplyConfig(config);
  apm->Initialize();
  return std::make_unique<AudioProcessingModule>(std::move(apm), echo_canceller_enabled);
}

}  // namespace livekit_ffi
