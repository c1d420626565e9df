// The microphone's audio processing for one 10 ms frame at 48 kHz mono, as the microphone pump
// runs it: the frame the speakers played fed as the echo reference, then the microphone's frame
// cleaned in place. Both carry voice-like sound (noise bursts shaped like syllables), the
// microphone the far voice 10 dB down and 50 ms late beside its own, so that the echo canceller
// works as in a call. Arguments: gain control, noise suppression.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "livekit_ffi/audio_processing.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChunk = kRate / 100;

// Ten seconds of voice-like sound: low-passed noise under a syllable envelope of about 4 Hz with
// pauses.
std::vector<int16_t> voice_like(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1);
  std::vector<int16_t> out(10 * kRate);
  double lp = 0;
  for (size_t n = 0; n < out.size(); ++n) {
    lp = 0.8 * lp + 0.2 * noise(rng);
    const double t = static_cast<double>(n) / kRate;
    const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * (3.7 + seed % 3 * 0.4) * t));
    const double phrase = std::fmod(t + seed * 0.7, 3.0) < 2.4 ? 1.0 : 0.0;
    out[n] = static_cast<int16_t>(std::clamp(9000 * syllable * phrase * lp, -32768.0, 32767.0));
  }
  return out;
}

void BM_ProcessOneFrame(benchmark::State& state) {
  const bool gain_control = state.range(0) != 0;
  const bool noise_suppression = state.range(1) != 0;
  auto apm = livekit_ffi::create_apm(true, gain_control, true, noise_suppression);
  const auto far = voice_like(1);
  const auto near = voice_like(2);
  std::vector<int16_t> microphone(near.size());
  constexpr size_t kEchoDelay = kRate / 20;
  for (size_t n = 0; n < near.size(); ++n) {
    const double echo = n >= kEchoDelay ? 0.316 * far[n - kEchoDelay] : 0.0;
    microphone[n] = static_cast<int16_t>(std::clamp(near[n] + echo, -32768.0, 32767.0));
  }
  std::vector<int16_t> played(kChunk), frame(kChunk);
  size_t at = 0;
  for (auto _ : state) {
    std::copy_n(far.begin() + static_cast<std::ptrdiff_t>(at), kChunk, played.begin());
    std::copy_n(microphone.begin() + static_cast<std::ptrdiff_t>(at), kChunk, frame.begin());
    apm->process_reverse_stream(played, played, kRate, 1);
    apm->process_stream(frame, frame, kRate, 1);
    benchmark::DoNotOptimize(frame.data());
    at = (at + kChunk) % (far.size() - kChunk);
  }
  // Elapsed time over the sound processed (iterations × 10 ms), in percent of one core.
  state.counters["core_pct"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-4,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProcessOneFrame)->Args({0, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);

}  // namespace
