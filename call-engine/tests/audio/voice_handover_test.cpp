// A voice published anew: its sender silences the old publication and lets the new one sound at
// the same moment; the listener conceals the old one's missing sound with a noise that fades over
// 100 ms and more, and one of the two paths lags the other. The listener hears the voice once at a
// time and never the old one's concealment over the new one; where the new path leads, what the
// old one still brings is given up. Two publications of one voice that both go on sounding are
// both heard after a moment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio_stats.h"
#include "audio/playout_path.h"
#include "tone_level.h"

namespace zorv_call {
namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kChunk = kRate / 100;
constexpr double kAmplitude = 0.2;

// The voice as its sender speaks it: each 10 ms a tone of its own, a whole number of cycles in
// the chunk, so that a listener's 10 ms windows tell which chunk of the voice they hold.
constexpr size_t kTones = 16;
double tone_of(size_t chunk) { return 300.0 + 100.0 * static_cast<double>(chunk % kTones); }

std::vector<int16_t> voice_chunk(size_t chunk) {
  std::vector<int16_t> out(kChunk);
  for (size_t i = 0; i < kChunk; ++i)
    out[i] = static_cast<int16_t>(
        std::lround(kAmplitude * 32767 * std::sin(2 * std::numbers::pi * tone_of(chunk) * double(i) / kRate)));
  return out;
}

// What the listener's decoder makes of a publication whose packets stopped: a noise from the
// voice's level, fading away over 150 ms.
std::vector<int16_t> concealment_chunk(size_t since_end) {
  std::vector<int16_t> out(kChunk);
  uint32_t seed = 12345u + static_cast<uint32_t>(since_end);
  for (size_t i = 0; i < kChunk; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / double(1u << 24)) * 2 - 1;
    const double t = static_cast<double>(since_end * kChunk + i) / kRate;
    out[i] = static_cast<int16_t>(std::lround(kAmplitude * std::exp(-t / 0.05) * noise * 32767));
  }
  return out;
}

// What a new publication's decoder gives at its start, before any sound reached it: a faint
// click, at about -40 dBFS.
std::vector<int16_t> faint_click() {
  std::vector<int16_t> out(kChunk);
  for (size_t i = 0; i < kChunk; ++i)
    out[i] = static_cast<int16_t>(std::lround(0.01 * std::exp(-double(i) / 20) * (i % 2 ? -1 : 1) * 32767));
  return out;
}

// As a share of full scale.
double level_at(std::span<const int16_t> s, double f) { return test_tones::tone_level(s, f, kRate) / 32767; }

// The chunks of the voice a window of what was played holds at more than a third of its level.
std::vector<size_t> tones_heard(std::span<const int16_t> window) {
  std::vector<size_t> heard;
  for (size_t k = 0; k < kTones; ++k)
    if (level_at(window, tone_of(k)) > kAmplitude / 3) heard.push_back(k);
  return heard;
}

// Of a window that holds one tone, what else it holds, against the voice's own energy.
double besides_the_tone(std::span<const int16_t> window, size_t tone) {
  double energy = 0;
  for (int16_t v : window) energy += (double(v) / 32767) * (double(v) / 32767);
  const double tone_level = level_at(window, tone_of(tone));
  const double tone_energy = tone_level * tone_level / 2 * static_cast<double>(window.size());
  return (energy - tone_energy) / (kAmplitude * kAmplitude / 2 * static_cast<double>(window.size()));
}

// A listener with players for two publications, each fed at every pull what its path brings.
struct Listener {
  SharedAudio shared;
  PlayoutResampler resampler;
  std::vector<std::vector<int16_t>> windows;
  Listener() { shared.state.set_rate(kRate); }
  uint64_t add(const std::string& key, const std::string& identity) {
    return add_player(shared, key, identity, false);
  }
  void feed(const std::string& key, uint64_t token, std::span<const int16_t> chunk) {
    feed_frame(shared, key, token, chunk);
  }
  void pull() {
    std::vector<int16_t> out(kChunk);
    render_i16(resampler, shared, out, 1);
    windows.push_back(std::move(out));
  }
};

const std::vector<int16_t> kSilence(kChunk, 0);

struct HandOver {
  size_t old_lag;  // in chunks, the old publication's path
  size_t new_lag;  // the new one's
};

class VoiceHandOver : public ::testing::TestWithParam<HandOver> {};

constexpr size_t kSwitch = 30;  // the sender's chunk where the new publication takes over
constexpr size_t kChunks = 60;

// What each path brings at pull `at`: what the sender sent `lag` chunks ago on that publication,
// on the new one a faint click of its decoder's start some time before, and on the old one, after
// its last chunk, the listener's concealment.
std::vector<int16_t> brought(size_t at, size_t lag, bool is_new) {
  if (at < lag) return kSilence;
  const size_t chunk = at - lag;
  if (is_new) {
    if (chunk == kSwitch - 8) return faint_click();
    return chunk >= kSwitch && chunk < kChunks ? voice_chunk(chunk) : kSilence;
  }
  if (chunk < kSwitch) return voice_chunk(chunk);
  return chunk - kSwitch < 15 ? concealment_chunk(chunk - kSwitch) : kSilence;
}

TEST_P(VoiceHandOver, TheVoiceIsHeardOnceAtATimeWithoutTheOldOnesConcealment) {
  const auto [old_lag, new_lag] = GetParam();
  Listener listener;
  const uint64_t old_token = listener.add("room/ada/old", "ada");
  const uint64_t new_token = listener.add("room/ada/new", "ada");
  for (size_t at = 0; at < kChunks + 20; ++at) {
    listener.feed("room/ada/old", old_token, brought(at, old_lag, false));
    listener.feed("room/ada/new", new_token, brought(at, new_lag, true));
    listener.pull();
  }

  // Where the new path leads, the old one's last chunks on its way are given up; where it lags,
  // the concealment is all there is to hear until the new one comes.
  const size_t given_up = old_lag > new_lag ? old_lag - new_lag : 0;
  std::vector<size_t> heard_chunks;
  size_t last = 0, switches = 0;
  bool any = false;
  for (size_t w = 0; w < listener.windows.size(); ++w) {
    const auto& window = listener.windows[w];
    const auto heard = tones_heard(window);
    if (heard.size() > 1) {
      ++switches;  // the window in which one gives way to the other
      continue;
    }
    if (heard.empty()) continue;
    const size_t k = heard[0];
    EXPECT_LT(besides_the_tone(window, k), 0.1) << "window " << w << ": the old one's concealment is heard";
    if (any) {
      const size_t step = (k + kTones - last) % kTones;
      EXPECT_TRUE(step == 1 || step == given_up + 1 || (step == given_up + 2 && switches > 0))
          << "window " << w << ": chunk " << last << " then " << k;
    }
    last = k;
    any = true;
  }
  EXPECT_LE(switches, 1u);
  EXPECT_EQ(last, (kChunks - 1) % kTones);
  EXPECT_EQ(listener.shared.state.cut, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lags, VoiceHandOver,
                         ::testing::Values(HandOver{5, 1},   // the new path 40 ms ahead
                                           HandOver{12, 2},  // 100 ms ahead
                                           HandOver{1, 4},   // behind: the concealment, then the new one
                                           HandOver{3, 3}),  // side by side
                         [](const auto& info) {
                           return "Old" + std::to_string(info.param.old_lag) + "New" + std::to_string(info.param.new_lag);
                         });

// The sender keeps the old publication sounding 400 ms beside the new one, and the voice pauses
// 30 ms in every 100: the old one's pause at the new one's first sound, or one while it gives way,
// is no end of it. The listener hears one of the two at a time until the old one is gone, never
// both saying different words at once; also where the speakers' statistics are read in that pause.
TEST(VoiceHandOver, AnOldPublicationThatPausesGivesWayUntilItIsGone) {
  constexpr size_t kTakesOver = 30, kOverlap = 40, kLast = 100;
  const auto spoken = [](size_t chunk) { return chunk % 10 < 7 ? voice_chunk(chunk) : kSilence; };
  // The old path is 10 ms long and the new one 90 ms: when the new one first sounds, the old one
  // is in a pause.
  const auto old_brings = [&](size_t at) {
    if (at < 1) return kSilence;
    const size_t chunk = at - 1;
    if (chunk < kTakesOver + kOverlap) return spoken(chunk);
    return chunk - kTakesOver - kOverlap < 15 ? concealment_chunk(chunk - kTakesOver - kOverlap) : kSilence;
  };
  const auto new_brings = [&](size_t at) {
    if (at < 9) return kSilence;
    const size_t chunk = at - 9;
    return chunk >= kTakesOver && chunk < kLast ? spoken(chunk) : kSilence;
  };
  for (const bool stats_in_the_pause : {false, true}) {
    SCOPED_TRACE(stats_in_the_pause ? "statistics read in the pause" : "no statistics read");
    Listener listener;
    const uint64_t old_token = listener.add("room/ada/old", "ada");
    const uint64_t new_token = listener.add("room/ada/new", "ada");
    for (size_t at = 0; at < kLast + 20; ++at) {
      listener.feed("room/ada/old", old_token, old_brings(at));
      listener.feed("room/ada/new", new_token, new_brings(at));
      if (stats_in_the_pause && at == kTakesOver + 9) (void)take_audio_stats_line(listener.shared, kRate);
      listener.pull();
    }
    size_t both = 0, new_heard = 0;
    for (size_t w = kTakesOver + 9; w < kLast; ++w) {
      const auto heard = tones_heard(listener.windows[w]);
      both += heard.size() > 1;
      new_heard += heard.size() == 1;
    }
    EXPECT_LE(both, 1u) << "the old publication was heard over the new one";
    // Seven of every ten chunks are spoken.
    EXPECT_GE(new_heard, 40u);
  }
}

TEST(VoiceHandOver, AnotherParticipantsVoiceDoesNotGiveWay) {
  Listener listener;
  const uint64_t ada = listener.add("room/ada/mic", "ada");
  const uint64_t bob = listener.add("room/bob/mic", "bob");
  size_t both = 0;
  for (size_t at = 0; at < 40; ++at) {
    listener.feed("room/ada/mic", ada, voice_chunk(0));
    listener.feed("room/bob/mic", bob, at >= 10 ? voice_chunk(4) : kSilence);
    listener.pull();
    both += tones_heard(listener.windows.back()).size() == 2;
  }
  EXPECT_GE(both, 28u);
}

TEST(VoiceHandOver, TwoPublicationsOfOneVoiceThatBothGoOnSoundingAreBothHeardAfterAMoment) {
  Listener listener;
  const uint64_t old_token = listener.add("room/ada/old", "ada");
  const uint64_t new_token = listener.add("room/ada/new", "ada");
  std::vector<bool> old_heard, new_heard;
  for (size_t at = 0; at < 85; ++at) {
    listener.feed("room/ada/old", old_token, voice_chunk(0));
    listener.feed("room/ada/new", new_token, at >= 10 ? voice_chunk(4) : kSilence);
    listener.pull();
    old_heard.push_back(level_at(listener.windows.back(), tone_of(0)) > kAmplitude / 3);
    new_heard.push_back(level_at(listener.windows.back(), tone_of(4)) > kAmplitude / 3);
  }
  // The new one from its first sound on; the old one gives way for 450 ms, longer than its sender
  // keeps it beside the new one, and then comes back.
  for (size_t w = 13; w < 85; ++w) EXPECT_TRUE(new_heard[w]) << w;
  for (size_t w = 13; w < 55; ++w) EXPECT_FALSE(old_heard[w]) << w;
  for (size_t w = 60; w < 85; ++w) EXPECT_TRUE(old_heard[w]) << w;
}

}  // namespace
}  // namespace zorv_call
