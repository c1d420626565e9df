// The mix has no steps where a player skips samples to catch up, runs empty or starts again: a
// step clicks in every band, for the listener and for the echo canceller, which, still learning
// that no echo comes back, takes the click for echo and holds the near voice back.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/playout_path.h"
#include "livekit_ffi/audio_processing.h"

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

double level_at(std::span<const int16_t> s, double f) {
  double c = 0, q = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    c += s[i] * std::cos(2 * std::numbers::pi * f * static_cast<double>(i) / kRate);
    q += s[i] * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / kRate);
  }
  return 2 * std::hypot(c, q) / static_cast<double>(s.size());
}

struct CatchingUp {
  SharedAudio shared;
  PlayoutResampler resampler;
  FarVoices far;
  CatchingUp() {
    shared.state.set_rate(kRate);
    add_player(shared, "k", "k", false);
    feed_frame(shared, "k", 1, far.next(4800));  // 100 ms queued: over the high mark of 60 ms
  }
  // One 10 ms pull of the speakers while the player gets a little more than it gives.
  std::vector<int16_t> pull() {
    feed_frame(shared, "k", 1, far.next(kChunk + 5));
    std::vector<int16_t> out(kChunk);
    render_i16(resampler, shared, out, 1);
    return out;
  }
};

TEST(CatchUp, TheWaveStaysWholeWhileSamplesAreSkipped) {
  CatchingUp mix;
  std::vector<int16_t> played;
  for (int i = 0; i < 20; ++i) {
    auto chunk = mix.pull();
    played.insert(played.end(), chunk.begin(), chunk.end());
  }
  EXPECT_GE(mix.shared.state.caught_up, 90u);  // one in a hundred
  // The steepest bend of the three tones together; a skipped sample would bend the wave by the
  // 2000 Hz tone's whole step, three times that.
  double bend = 0;
  for (double f : {500.0, 1000.0, 2000.0}) bend += 0.2 * 32767 * std::pow(2 * std::sin(std::numbers::pi * f / kRate), 2);
  double steepest = 0;
  for (size_t i = 10; i < played.size(); ++i)  // past the start from silence
    steepest = std::max(steepest, std::fabs(double(played[i]) - 2.0 * played[i - 1] + played[i - 2]));
  EXPECT_LT(steepest, 1.5 * bend);
}

TEST(RunningEmpty, ThePlayerFadesOutAndBackInWithoutAStep) {
  SharedAudio shared;
  shared.state.set_rate(kRate);
  add_player(shared, "k", "k", false);
  FarVoices far;
  far.at = 12;  // so that the player runs empty where its wave stands high, not on a zero
  feed_frame(shared, "k", 1, far.next(2 * kChunk));
  PlayoutResampler resampler;
  std::vector<int16_t> played;
  for (int i = 0; i < 20; ++i) {
    // The feeder is held up for three pulls and then brings all it owes.
    if (i < 5 || i > 7) feed_frame(shared, "k", 1, far.next(i == 8 ? 4 * kChunk : kChunk));
    std::vector<int16_t> out(kChunk);
    render_i16(resampler, shared, out, 1);
    played.insert(played.end(), out.begin(), out.end());
  }
  ASSERT_EQ(shared.state.ran_out, 1u);
  EXPECT_FALSE(shared.state.players["k"].waiting);
  // The steepest the three tones fall or rise in one sample; running empty at once would drop
  // the wave from wherever it stood, up to six times that.
  double slope = 0;
  for (double f : {500.0, 1000.0, 2000.0}) slope += 0.2 * 32767 * 2 * std::numbers::pi * f / kRate;
  double steepest = 0;
  for (size_t i = 10; i < played.size(); ++i) steepest = std::max(steepest, std::fabs(double(played[i]) - played[i - 1]));
  EXPECT_LT(steepest, 1.2 * slope);
}

TEST(QueueLimit, TheCutOfTheOldestSamplesCrossesOverWithoutAStep) {
  SharedAudio shared;
  shared.state.set_rate(kRate);
  add_player(shared, "k", "k", false);
  FarVoices far;
  feed_frame(shared, "k", 1, far.next(2 * kChunk));
  PlayoutResampler resampler;
  std::vector<int16_t> played;
  for (int i = 0; i < 20; ++i) {
    // A burst of 250 ms after a stall: beyond the 200 ms the queue keeps.
    feed_frame(shared, "k", 1, far.next(i == 10 ? 25 * kChunk + 7 : kChunk));
    std::vector<int16_t> out(kChunk);
    render_i16(resampler, shared, out, 1);
    played.insert(played.end(), out.begin(), out.end());
  }
  ASSERT_GT(shared.state.cut, 0u);
  double slope = 0;
  for (double f : {500.0, 1000.0, 2000.0}) slope += 0.2 * 32767 * 2 * std::numbers::pi * f / kRate;
  double steepest = 0;
  for (size_t i = 10; i < played.size(); ++i) steepest = std::max(steepest, std::fabs(double(played[i]) - played[i - 1]));
  EXPECT_LT(steepest, 1.5 * slope);
}

TEST(CatchUp, TheEchoCancellerKeepsTheNearVoiceWhileTheFarMixCatchesUp) {
  CatchingUp mix;
  auto apm = livekit_ffi::create_apm(true, false, true, false);
  int held = 0, frames = 0;
  for (int i = 0; i < 300; ++i) {  // 3 s: the canceller's first seconds, before it knows the room
    auto reference = mix.pull();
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
