// The audio processing module on known signals: echo of a reference removed (ERLE), a 50 Hz hum
// filtered, a noise floor lowered, two voices at once with no echo between them, and the chunk
// sizes and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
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


// Two people read at once at 48 kHz, as the microphone pump runs the module: what the speakers
// play is the one, what the microphone takes the other, and with headphones nothing of the
// first comes back. A voice is read by espeak-ng and taken to 48 kHz.
std::vector<int16_t> spoken(const char* voice, const char* text, const std::string& options = "") {
  const std::string command = std::string("espeak-ng --stdout -v ") + voice + " " + options + " \"" + text + "\"";
  std::vector<uint8_t> wave;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    uint8_t buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) wave.insert(wave.end(), buffer, buffer + got);
    pclose(pipe);
  }
  // RIFF header: the rate at 24, the samples after the "data" chunk's header (espeak-ng writes
  // no other chunk, and an unknown length for the data over a pipe).
  if (wave.size() < 44) return {};
  const uint32_t rate = wave[24] | wave[25] << 8 | wave[26] << 16 | static_cast<uint32_t>(wave[27]) << 24;
  std::vector<int16_t> in((wave.size() - 44) / 2);
  std::memcpy(in.data(), wave.data() + 44, in.size() * 2);
  std::vector<int16_t> out(in.size() * 48000 / rate);
  for (size_t n = 0; n < out.size(); ++n) {
    const double x = static_cast<double>(n) * rate / 48000;
    const auto k = static_cast<size_t>(x);
    const double next = in[std::min(k + 1, in.size() - 1)];
    out[n] = clamp16(in[k] + (x - k) * (next - in[k]));
  }
  return out;
}

struct Reading {
  std::vector<int16_t> near, far;
};

const Reading& reading() {
  static const Reading r{
      spoken("en-us", "The old lighthouse stood at the end of the harbour wall. Every night its lamp turned slowly over "
                      "the water, and the fishing boats came home by its light, in winter and in summer."),
      spoken("en-gb", "Bread is made from flour, water, salt and yeast. The dough is kneaded for ten minutes, left to "
                      "rise in a warm place for an hour, and baked in a hot oven until the crust is brown."),
  };
  return r;
}

// The longest stretch (ms) in which the near voice spoke and less than a tenth of its energy
// came out, read over 30 ms windows stepping 10 ms; `echo_db` adds the far voice 50 ms late at
// that level to the microphone (none below -900). `echo_left_db`: how far the echo was lowered
// where the near voice was silent, after the first 2 s. The near voice speaks from
// `near_from_s` on, at `near_gain`.
struct DoubleTalk {
  int longest_lost_ms = 0;
  double echo_left_db = 0;
  std::string stretches;  // every stretch lost over 50 ms: "length ms at s", to show where
};

DoubleTalk read_at_once(const AudioProcessingModule& apm, const std::vector<int16_t>& near, const std::vector<int16_t>& far,
                        size_t frames, double echo_db, double near_gain = 1.0, double near_from_s = 0) {
  constexpr int k48 = 48000, kChunk48 = k48 / 100;
  const double echo_gain = std::pow(10, echo_db / 20);
  constexpr size_t kEchoDelay = 50 * k48 / 1000;
  std::vector<double> near_energy, out_energy, echo_energy;
  std::vector<int16_t> played(kChunk48), microphone(kChunk48);
  for (size_t f = 0; f < frames; ++f) {
    double e_near = 0, e_echo = 0, e_out = 0;
    for (int i = 0; i < kChunk48; ++i) {
      const size_t n = f * kChunk48 + i;
      played[i] = far[n % far.size()];
      const double voice = n >= near_from_s * k48 ? near_gain * near[n % near.size()] : 0.0;
      const double echo = echo_db > -900 && n >= kEchoDelay ? echo_gain * far[(n - kEchoDelay) % far.size()] : 0.0;
      microphone[i] = clamp16(voice + echo);
      e_near += voice * voice;
      e_echo += echo * echo;
    }
    EXPECT_EQ(apm.process_reverse_stream(played, played, k48, 1), 0);
    EXPECT_EQ(apm.process_stream(microphone, microphone, k48, 1), 0);
    for (auto v : microphone) e_out += static_cast<double>(v) * v;
    near_energy.push_back(e_near);
    echo_energy.push_back(e_echo);
    out_energy.push_back(e_out);
  }
  std::vector<double> windows;
  for (size_t f = 2; f < frames; ++f) windows.push_back(near_energy[f] + near_energy[f - 1] + near_energy[f - 2]);
  auto sorted = windows;
  std::sort(sorted.begin(), sorted.end());
  const double spoken_level = 0.01 * sorted[sorted.size() * 95 / 100];
  DoubleTalk result;
  int run = 0;
  double echo_in = 0, echo_out = 0;
  for (size_t f = 2; f < frames; ++f) {
    const double in = windows[f - 2];
    const double out = out_energy[f] + out_energy[f - 1] + out_energy[f - 2];
    const bool lost = in > spoken_level && out < 0.1 * in;
    if (!lost && run > 5) result.stretches += std::to_string(run * 10) + " ms at " + std::to_string(f / 100.0).substr(0, 5) + " s; ";
    run = lost ? run + 1 : 0;
    result.longest_lost_ms = std::max(result.longest_lost_ms, run * 10);
    if (f >= 200 && near_energy[f] <= 1e-3 * spoken_level) {
      echo_in += echo_energy[f];
      echo_out += out_energy[f];
    }
  }
  result.echo_left_db = db((echo_in + 1) / (echo_out + 1));
  return result;
}

DoubleTalk read_at_once(const AudioProcessingModule& apm, double echo_db, double near_gain = 1.0, double near_from_s = 0) {
  const auto& [near, far] = reading();
  return read_at_once(apm, near, far, std::min(near.size(), far.size()) / 480, echo_db, near_gain, near_from_s);
}

// `voice` with its loudest peak at `peak` of full scale.
std::vector<int16_t> at_peak(std::vector<int16_t> voice, double peak) {
  int16_t loudest = 1;
  for (auto v : voice) loudest = std::max<int16_t>(loudest, static_cast<int16_t>(std::min(32767, std::abs(v))));
  for (auto& v : voice) v = clamp16(v * peak * 32767 / loudest);
  return voice;
}

TEST(AudioProcessingModule, ANearVoiceOverAFarOneIsNotHeldBackAsEcho) {
  ASSERT_FALSE(reading().near.empty()) << "espeak-ng reads the voices";
  struct Case {
    const char* name;
    bool gain_control, noise_suppression;
  } cases[] = {{"every stage on", true, true}, {"the canceller alone", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From the first frame on: the canceller has not heard any echo yet, and none will come.
    auto apm = create_apm(true, c.gain_control, true, c.noise_suppression);
    const auto talk = read_at_once(*apm, -999);
    std::printf("%s: the near voice lost for %d ms at most (%s)\n", c.name, talk.longest_lost_ms, talk.stretches.c_str());
    EXPECT_LE(talk.longest_lost_ms, 100) << talk.stretches;
  }
}

// As in a call: the near voice at half of full scale, the far one as the other side's processing
// sent it (its gain control brings it near full scale) and looped over 20 s, one reading ahead of
// the other by as much as the two joins were apart. Where a soft passage of the near voice met a
// loud far one, a canceller that took the unknown echo 40 dB down held it back for 140 ms.
TEST(AudioProcessingModule, ANearVoiceOverAFarOneAsACallGivesItIsNotHeldBack) {
  const auto near = at_peak(spoken("en-us", "The old lighthouse stood at the end of the harbour wall. Every night its lamp "
                                   "turned slowly over the water, and the fishing boats came home by its light.", "-p 35 -s 165"),
                            0.5);
  ASSERT_FALSE(near.empty()) << "espeak-ng reads the voices";
  auto far = spoken("en-gb", "Bread is made from flour, water, salt and yeast. The dough is kneaded for ten minutes, left to "
                    "rise in a warm place for an hour, shaped into a loaf and baked in a hot oven.", "-p 70 -s 175");
  far = at_peak(far, 0.5);
  // The far side's own processing, over three turns of its reading so its gain has settled.
  std::vector<int16_t> sent;
  for (int turn = 0; turn < 3; ++turn) sent.insert(sent.end(), far.begin(), far.end());
  auto far_side = create_apm(false, true, true, true);
  for (size_t at = 0; at + 480 <= sent.size(); at += 480) {
    std::span<int16_t> chunk(sent.data() + at, 480);
    ASSERT_EQ(far_side->process_stream(chunk, chunk, 48000, 1), 0);
  }
  sent = at_peak(sent, 0.9);
  for (int ahead_ms : {450, 1700}) {
    SCOPED_TRACE(ahead_ms);
    std::vector<int16_t> played(sent.begin() + ahead_ms * 48, sent.end());
    played.insert(played.end(), sent.begin(), sent.begin() + ahead_ms * 48);
    auto apm = create_apm(true, true, true, true);
    const auto talk = read_at_once(*apm, near, played, 2000, -999);
    std::printf("the far voice %d ms ahead: the near voice lost for %d ms at most (%s)\n", ahead_ms,
                talk.longest_lost_ms, talk.stretches.c_str());
    EXPECT_LE(talk.longest_lost_ms, 100) << talk.stretches;
  }
}

TEST(AudioProcessingModule, AFarVoiceThatComesBackIsCancelledAndTheNearOneStillHeard) {
  ASSERT_FALSE(reading().near.empty()) << "espeak-ng reads the voices";
  // The far voice alone, back 10 dB down and 50 ms late.
  auto alone = create_apm(true, true, true, true);
  const auto echo = read_at_once(*alone, -10, 0.0);
  std::printf("the echo lowered by %.1f dB after 2 s\n", echo.echo_left_db);
  EXPECT_GT(echo.echo_left_db, 25);
  // Once the canceller has heard the far voice come back, both read at once.
  auto both = create_apm(true, true, true, true);
  const auto talk = read_at_once(*both, -10, 1.0, 3);
  std::printf("over the echo, the near voice lost for %d ms at most (%s)\n", talk.longest_lost_ms, talk.stretches.c_str());
  EXPECT_LE(talk.longest_lost_ms, 100) << talk.stretches;
}

}  // namespace
