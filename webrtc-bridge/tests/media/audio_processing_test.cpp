// The audio processing module on known signals: echo of a reference removed (ERLE), a 50 Hz hum
// filtered, a noise floor lowered, and the chunk sizes and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "livekit_ffi/audio_processing.h"

namespace {

using livekit_ffi::AudioProcessingModule;
using livekit_ffi::create_apm;

constexpr int kRate = 16000;
constexpr int kChunk = kRate / 100;

double energy(std::span<const int16_t> s) {
  double sum = 0;
  for (auto v : s) sum += static_cast<double>(v) * v;
  return sum / static_cast<double>(s.size()) + 1e-9;
}

double db(double ratio) { return 10 * std::log10(ratio); }

int16_t clamp16(double v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

// Runs `seconds` of mono 16 kHz audio through the module in 10 ms chunks; `capture(n)` gives sample
// n of the captured signal, `reference(n)` (optional) the played one. Returns the processed output.
std::vector<int16_t> run(const AudioProcessingModule& apm, double seconds, const std::function<double(int64_t)>& capture,
                         const std::function<double(int64_t)>& reference = nullptr) {
  std::vector<int16_t> out;
  std::vector<int16_t> chunk(kChunk), ref(kChunk);
  const int64_t chunks = static_cast<int64_t>(seconds * 100);
  for (int64_t c = 0; c < chunks; ++c) {
    if (reference) {
      for (int i = 0; i < kChunk; ++i) ref[i] = clamp16(reference(c * kChunk + i));
      EXPECT_EQ(apm.process_reverse_stream(ref, ref, kRate, 1), 0);
    }
    for (int i = 0; i < kChunk; ++i) chunk[i] = clamp16(capture(c * kChunk + i));
    EXPECT_EQ(apm.process_stream(chunk, chunk, kRate, 1), 0);  // in place, as the engine does
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// Speech-like reference: noise shaped by a slow envelope, so the canceller sees varied energy.
std::vector<double> speech_like(int64_t samples, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1);
  std::vector<double> out(samples);
  double lp = 0;
  for (int64_t n = 0; n < samples; ++n) {
    lp = 0.7 * lp + 0.3 * noise(rng);
    const double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3 * n / kRate);
    out[n] = 6000 * envelope * lp;
  }
  return out;
}

TEST(AudioProcessingModule, EchoOfAKnownReferenceIsRemoved) {
  constexpr double kSeconds = 8;
  const auto reference = speech_like(static_cast<int64_t>(kSeconds * kRate), 7);
  // The echo: the reference 30 ms later at half its level.
  constexpr int kDelay = 30 * kRate / 1000;
  auto echo = [&](int64_t n) { return n >= kDelay ? 0.5 * reference[n - kDelay] : 0.0; };
  auto played = [&](int64_t n) { return reference[n]; };

  auto apm = create_apm(true, false, false, false);
  auto out = run(*apm, kSeconds, echo, played);
  // The last two seconds, after the canceller converged.
  const size_t tail = 2 * kRate;
  std::vector<int16_t> captured;
  for (size_t n = out.size() - tail; n < out.size(); ++n) captured.push_back(clamp16(echo(n)));
  const double erle = db(energy(captured) / energy({out.data() + out.size() - tail, tail}));
  std::printf("ERLE over the last 2 s: %.1f dB\n", erle);
  EXPECT_GT(erle, 12);

  // Without the canceller the echo stays.
  auto plain = create_apm(false, false, false, false);
  auto kept = run(*plain, 2, echo, played);
  std::vector<int16_t> first;
  for (size_t n = 0; n < kept.size(); ++n) first.push_back(clamp16(echo(n)));
  EXPECT_LT(std::abs(db(energy(first) / energy(kept))), 1);
}

TEST(AudioProcessingModule, HighPassFilterRemovesHumAndKeepsSpeechBand) {
  auto sine = [](double hz, double amplitude) {
    return [=](int64_t n) { return amplitude * std::sin(2 * std::numbers::pi * hz * n / kRate); };
  };
  struct Case {
    const char* name;
    double hz;
    double min_drop_db, max_drop_db;
  } cases[] = {
      {"50 Hz hum", 50, 10, 100},
      {"1 kHz tone", 1000, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto apm = create_apm(false, false, true, false);
    auto in = sine(c.hz, 8000);
    auto out = run(*apm, 2, in);
    const size_t tail = kRate;
    std::vector<int16_t> original;
    for (size_t n = out.size() - tail; n < out.size(); ++n) original.push_back(clamp16(in(n)));
    const double drop = db(energy(original) / energy({out.data() + out.size() - tail, tail}));
    std::printf("%s: %.1f dB lower\n", c.name, drop);
    EXPECT_GE(drop, c.min_drop_db);
    EXPECT_LE(drop, c.max_drop_db);
  }
}

TEST(AudioProcessingModule, NoiseSuppressionLowersANoiseFloor) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 300);  // about -40 dBFS
  std::vector<double> floor(3 * kRate);
  for (auto& v : floor) v = noise(rng);
  auto in = [&](int64_t n) { return floor[n]; };

  auto suppressed = run(*create_apm(false, false, false, true), 3, in);
  auto plain = run(*create_apm(false, false, false, false), 3, in);
  const size_t tail = kRate;
  const double lowered = db(energy({plain.data() + plain.size() - tail, tail}) /
                            energy({suppressed.data() + suppressed.size() - tail, tail}));
  std::printf("noise floor lowered by %.1f dB\n", lowered);
  EXPECT_GT(lowered, 6);
}

TEST(AudioProcessingModule, EveryStageOffPassesAudioThrough) {
  auto apm = create_apm(false, false, false, false);
  std::vector<int16_t> chunk(960), original;
  for (int i = 0; i < 960; ++i) chunk[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
  original = chunk;
  for (int i = 0; i < 5; ++i) {
    chunk = original;
    ASSERT_EQ(apm->process_stream(chunk, chunk, 48000, 2), 0);
  }
  EXPECT_EQ(chunk, original);
}

TEST(AudioProcessingModule, ChunkSizesAndRefusals) {
  auto apm = create_apm(true, true, true, true);
  struct Case {
    const char* name;
    int rate, channels;
    size_t samples;
    int status;
  } cases[] = {
      {"48 kHz stereo: 480 frames, 960 samples", 48000, 2, 960, 0},
      {"16 kHz mono: 160 samples", 16000, 1, 160, 0},
      {"32 kHz mono", 32000, 1, 320, 0},
      {"short slice", 48000, 2, 959, webrtc::AudioProcessing::kBadDataLengthError},
      {"no channels", 48000, 0, 960, webrtc::AudioProcessing::kBadNumberChannelsError},
      {"negative rate", -16000, 1, 160, webrtc::AudioProcessing::kBadSampleRateError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> buffer(c.samples, 100);
    EXPECT_EQ(apm->process_stream(buffer, buffer, c.rate, c.channels), c.status);
    EXPECT_EQ(apm->process_reverse_stream(buffer, buffer, c.rate, c.channels), c.status);
  }
  // 44.1 kHz makes chunks of 441 frames; the library answers for the rate itself.
  std::vector<int16_t> odd(441, 0);
  const int status = apm->process_stream(odd, odd, 44100, 1);
  std::printf("44100 Hz: status %d\n", status);
  EXPECT_TRUE(status == 0 || status == webrtc::AudioProcessing::kBadSampleRateError) << status;
}

}  // namespace
