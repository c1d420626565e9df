// The mix has no steps where a player skips samples to catch up, runs empty or starts again: a
// step clicks in every band, for the listener and for the echo canceller, which, still learning
// that no echo comes back, takes the click for echo and holds the near voice back.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/playout_path.h"
#include "livekit_ffi/audio_processing.h"
#include "tone_level.h"

namespace zorv_call {
namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kChunk = kRate / 100;

// Three far tones as one voice would never sound, but as a mix of three speakers does.
struct FarVoices {
  size_t at = 0;
  std::vector<int16_t> next(size_t n) {
    std::vector<int16_t> out(n);
    for (auto& v : out) {
      double t = static_cast<double>(at++) / kRate, sum = 0;
      for (double f : {500.0, 1000.0, 2000.0}) sum += 0.2 * std::sin(2 * std::numbers::pi * f * t);
      v = static_cast<int16_t>(std::lround(sum * 32767));
    }
    return out;
  }
};

double level_at(std::span<const int16_t> s, double f) { return test_tones::tone_level(s, f, kRate); }

// One player of the far voices, and the speakers pulling 10 ms at a time.
struct Mix {
  SharedAudio shared;
  PlayoutResampler resampler;
  FarVoices far;
  std::vector<int16_t> played;
  // `queued` samples wait before the first pull; `start_at` moves the voices' phase.
  explicit Mix(size_t queued, size_t start_at = 0) {
    shared.state.set_rate(kRate);
    add_player(shared, "k", "k", false);
    far.at = start_at;
    feed_frame(shared, "k", 1, far.next(queued));
  }
  // Playing already, with `queued` samples waiting after its first pull: a player starts with
  // no more than it needs, so a long queue comes later, from a feeder ahead of the speakers.
  struct Playing {};
  Mix(Playing, size_t queued) : Mix(2 * kChunk) {
    pull(0);
    feed_frame(shared, "k", 1, far.next(queued - kChunk));
  }
  // The player gets `fed` samples (none when the feeder is held up), then the speakers pull.
  std::vector<int16_t> pull(size_t fed) {
    if (fed > 0) feed_frame(shared, "k", 1, far.next(fed));
    std::vector<int16_t> out(kChunk);
    render_i16(resampler, shared, out, 1);
    played.insert(played.end(), out.begin(), out.end());
    return out;
  }
};

// The steepest the three tones together rise or fall in one sample (order 1) or bend (order 2).
double steepest_of_the_tones(int order) {
  double most = 0;
  for (double f : {500.0, 1000.0, 2000.0}) most += 0.2 * 32767 * std::pow(2 * std::sin(std::numbers::pi * f / kRate), order);
  return most;
}

// The steepest the played wave rises or falls (order 1) or bends (order 2), its start from
// silence included.
double steepest_played(const std::vector<int16_t>& s, int order) {
  double most = 0;
  for (size_t i = 2; i < s.size(); ++i) {
    double d = order == 1 ? double(s[i]) - s[i - 1] : double(s[i]) - 2.0 * s[i - 1] + s[i - 2];
    most = std::max(most, std::fabs(d));
  }
  return most;
}

constexpr size_t kOverTheHighMark = 4800;  // 100 ms queued: the high mark is 60 ms
constexpr size_t kAFewMore = kChunk + 5;    // a feeder a little ahead of the speakers

TEST(CatchUp, TheWaveStaysWholeWhileSamplesAreSkipped) {
  Mix mix(Mix::Playing{}, kOverTheHighMark);
  for (int i = 0; i < 20; ++i) mix.pull(kAFewMore);
  EXPECT_GE(mix.shared.state.caught_up, 90u);  // one in a hundred
  // A skipped sample would bend the wave by the 2000 Hz tone's whole step, three times this.
  EXPECT_LT(steepest_played(mix.played, 2), 1.5 * steepest_of_the_tones(2));
}

TEST(RunningEmpty, ThePlayerFadesOutAndBackInWithoutAStep) {
  Mix mix(2 * kChunk, 12);  // so that the player runs empty where its wave stands high, not on a zero
  // The feeder is held up for three pulls and then brings all it owes.
  for (int i = 0; i < 20; ++i) mix.pull(i >= 5 && i <= 7 ? 0 : i == 8 ? 4 * kChunk : kChunk);
  ASSERT_EQ(mix.shared.state.ran_out, 1u);
  EXPECT_FALSE(mix.shared.state.players["k"].waiting);
  // Running empty at once would drop the wave from wherever it stood, up to six times this.
  EXPECT_LT(steepest_played(mix.played, 1), 1.2 * steepest_of_the_tones(1));
}

TEST(QueueLimit, TheCutOfTheOldestSamplesCrossesOverWithoutAStep) {
  Mix mix(2 * kChunk);
  // A burst of 250 ms after a stall: beyond the 200 ms the queue keeps.
  for (int i = 0; i < 20; ++i) mix.pull(i == 10 ? 25 * kChunk + 7 : kChunk);
  ASSERT_GT(mix.shared.state.cut, 0u);
  EXPECT_LT(steepest_played(mix.played, 1), 1.5 * steepest_of_the_tones(1));
}

TEST(Players, ComeAndGoWithoutAStep) {
  Mix mix(2 * kChunk, 12);  // the first sound starts where the wave stands high
  for (int i = 0; i < 30; ++i) {
    if (i == 5) forget_players(mix.shared, "k");
    if (i == 10) add_player(mix.shared, "k", "k", false);  // back, as a new player
    if (i == 20) add_player(mix.shared, "k", "k", false);  // replaced while it plays
    const uint64_t token = mix.shared.state.next_player_token;
    feed_frame(mix.shared, "k", token, mix.far.next(i == 10 || i == 20 ? 2 * kChunk : kChunk));
    mix.pull(0);
    if (i == 7 || i == 22) EXPECT_TRUE(mix.shared.state.leaving.empty()) << i;
  }
  EXPECT_FALSE(mix.shared.state.players["k"].waiting);
  EXPECT_LT(steepest_played(mix.played, 1), 1.2 * steepest_of_the_tones(1));
}

TEST(CatchUp, TheEchoCancellerKeepsTheNearVoiceWhileTheFarMixCatchesUp) {
  Mix mix(Mix::Playing{}, kOverTheHighMark);
  auto apm = livekit_ffi::create_apm(true, false, true, false);
  int held = 0, frames = 0;
  for (int i = 0; i < 300; ++i) {  // 3 s: the canceller's first seconds, before it knows the room
    auto reference = mix.pull(kAFewMore);
    ASSERT_EQ(apm->process_reverse_stream(reference, reference, kRate, 1), 0);
    std::vector<int16_t> near(kChunk);
    for (size_t k = 0; k < kChunk; ++k)
      near[k] = static_cast<int16_t>(std::lround(0.2 * 32767 * std::sin(2 * std::numbers::pi * 1500 * double(i * kChunk + k) / kRate)));
    const double before = level_at(near, 1500);
    ASSERT_EQ(apm->process_stream(near, near, kRate, 1), 0);
    if (i < 50) continue;  // its very start, before the far voices reached it
    ++frames;
    if (level_at(near, 1500) < 0.5 * before) ++held;
  }
  EXPECT_EQ(held, 0) << "of " << frames << " frames";
}

}  // namespace
}  // namespace zorv_call
