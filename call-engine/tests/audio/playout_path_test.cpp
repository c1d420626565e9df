// Mixing, limiting, queue policy, resampling and the echo reference of the playout path.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/playout_path.h"
#include "zorv_test/eventually.h"
#include "zorv_rt/runtime.h"

namespace zorv_call {
namespace {

// Feeds 16-bit frames into players' queues and renders them by hand, as the speakers' callback
// would, then checks both the output and the counters in the shared state. A frame passes from
// feed_frame() into its player's queue, and a render call pulls from the queues, applies volumes,
// mixes, limits and resamples. Order matters: a player must be added before it is fed, and it
// stays silent until enough is queued. Apart from the feeder test, which runs a task on a runtime
// and takes the lock, everything happens on one thread.
std::vector<int16_t> constant(size_t n, int16_t v) { return std::vector<int16_t>(n, v); }

// Holds a fresh shared state per test. Tests that pass 1 or 2 as the token rely on tokens being
// handed out from 1 in the order of player() calls; with another token feed_frame() would refuse
// the frame.
struct Fixture {
  SharedAudio shared;
  Fixture(uint32_t rate = 48000) { shared.state.set_rate(rate); }
  uint64_t player(const std::string& key, float volume = 1.0f) {
    shared.state.microphone_volumes[key] = volume;
    return add_player(shared, key, key, false);
  }
};

// Up to 0.8 a value passes unchanged; beyond that the rest is squeezed into the remaining 0.2 by
// tanh. For 1.0 that is 0.8 + 0.2 * tanh(1), about 0.952.
TEST(PlayoutPath, SoftLimitTable) {
  const float w = 1.0f - 0.8f;
  struct Case {
    float in, want;
  } cases[] = {{0.0f, 0.0f}, {0.5f, 0.5f}, {0.8f, 0.8f}, {-0.8f, -0.8f},
               {1.0f, 0.8f + w * std::tanh(0.2f / w)}, {-1.0f, -(0.8f + w * std::tanh(0.2f / w))},
               {1.3f, 0.8f + w * std::tanh(0.5f / w)}};
  for (auto& c : cases) EXPECT_FLOAT_EQ(soft_limit(c.in), c.want) << c.in;
  // At 100 tanh rounds to exactly 1 in a float, so the limit itself may be reached; at 1.5 the
  // result is about 0.9996 and must stay below it.
  EXPECT_LE(soft_limit(100.0f), 1.0f);
  EXPECT_LT(soft_limit(1.5f), 1.0f);
}

TEST(PlayoutPath, OnePlayerPassesTwoAreLimited) {
  Fixture f;
  f.player("r/a/1");
  // 960 samples are just what a waiting player needs to start on a 480 pull, so the first render
  // is already heard.
  auto half = constant(960, 16384);  // 16384 / 32767 ≈ 0.5
  feed_frame(f.shared, "r/a/1", 1, half);
  PlayoutResampler r;
  std::vector<float> out(480);
  render_f32(r, f.shared, out, 1);
  // Read past the first 2 ms, over which a player fades in.
  EXPECT_NEAR(out[200], 16384.0f / 32767.0f, 1e-6);

  Fixture g;
  g.player("r/a/1");
  g.player("r/b/2");
  feed_frame(g.shared, "r/a/1", 1, half);
  feed_frame(g.shared, "r/b/2", 2, half);
  PlayoutResampler r2;
  render_f32(r2, g.shared, out, 1);
  // Two halves add up to about 1.0, which is over the knee at 0.8. 0.19999999f is what 1.0f - 0.8f
  // gives in float; the next line checks the same sample against a plain number.
  EXPECT_NEAR(out[200], 0.8f + 0.19999999f * std::tanh((2 * 16384.0f / 32767.0f - 0.8f) / 0.19999999f), 1e-5);
  EXPECT_NEAR(out[200], 0.952f, 0.002);
}

TEST(PlayoutPath, VolumeWeightsThePlayer) {
  Fixture f;
  // A quarter of one half is 0.125, far below the limiter's knee, so the volume alone shapes the
  // result.
  f.player("r/a/1", 0.25f);
  feed_frame(f.shared, "r/a/1", 1, constant(960, 16384));
  PlayoutResampler r;
  std::vector<float> out(480);
  render_f32(r, f.shared, out, 1);
  EXPECT_NEAR(out[200], 0.25f * 16384.0f / 32767.0f, 1e-6);
}

TEST(PlayoutPath, AWaitingPlayerNeedsTenMillisecondsPlusOnePull) {
  Fixture f;
  f.player("k");
  feed_frame(f.shared, "k", 1, constant(480, 10000));
  PlayoutResampler r;
  std::vector<float> out(480);
  render_f32(r, f.shared, out, 1);
  EXPECT_EQ(out[100], 0.0f);  // 480 < 480 + 480: still waiting
  // The silent render took nothing from the queue, so this brings it to 960, which is enough.
  // Sample 100 lies past the 96 samples of the fade-in.
  feed_frame(f.shared, "k", 1, constant(480, 10000));
  render_f32(r, f.shared, out, 1);
  EXPECT_GT(out[100], 0.0f);
  EXPECT_FALSE(f.shared.state.players["k"].waiting);
}

TEST(PlayoutPath, RunningEmptyCountsAndWaitsAgain) {
  Fixture f;
  f.player("k");
  feed_frame(f.shared, "k", 1, constant(960, 10000));
  PlayoutResampler r;
  std::vector<float> out(480);
  render_f32(r, f.shared, out, 1);
  render_f32(r, f.shared, out, 1);
  // The first two renders use up the 960 samples, 480 each. Running dry counts once and puts the
  // player back to waiting, so it gathers a reserve again instead of stuttering on single frames.
  render_f32(r, f.shared, out, 1);
  EXPECT_EQ(f.shared.state.ran_out, 1u);
  EXPECT_TRUE(f.shared.state.players["k"].waiting);
}

TEST(PlayoutPath, OverTheHighMarkOneSampleInAHundredIsSkipped) {
  Fixture f;
  f.player("k");
  PlayoutResampler r;
  std::vector<float> out(480);
  feed_frame(f.shared, "k", 1, constant(960, 1000));
  render_f32(r, f.shared, out, 1);  // playing, 480 left
  // With the 480 left over this makes 4000 queued. Even after a pull of 480 the queue is above
  // 2880, so skipping goes on through the whole render: 480 / 100 gives 4.
  feed_frame(f.shared, "k", 1, constant(3520, 1000));  // high mark at 48 kHz and 480 pulls: 2880
  render_f32(r, f.shared, out, 1);
  // 480 taken, 4 more skipped (one every 100 while above 2880).
  EXPECT_EQ(f.shared.state.caught_up, 4u);
  EXPECT_EQ(f.shared.state.players["k"].samples.size(), 4000u - 480 - 4);
}

// Speakers that take nothing for a while as they start: what came meanwhile was never heard, and
// the player starts with what it needs, from the newest, instead of playing the rest late.
TEST(PlayoutPath, APlayerStartsFromTheNewestOfWhatCameBeforeTheSpeakersTookAny) {
  // A starting player keeps at most its newest 1440 samples, and the older ones count as cut. Of
  // 1441 one goes; of 4800 the first 3360 go, 480 are played and 960 stay. The largest case is
  // exactly the queue limit of 9600, so feed_frame() itself cuts nothing and the counter shows the
  // trimming at the start alone.
  struct Case {
    size_t fed;
    size_t first;  // the first sample it plays
  } cases[] = {{960, 0}, {1400, 0}, {1441, 1}, {4800, 4800 - 1440}, {9600, 9600 - 1440}};
  for (const auto& c : cases) {
    Fixture f;
    f.player("k");
    std::vector<int16_t> count(c.fed);
    for (size_t i = 0; i < count.size(); ++i) count[i] = static_cast<int16_t>(i);
    feed_frame(f.shared, "k", 1, count);
    PlayoutResampler r;
    std::vector<float> out(480);
    render_f32(r, f.shared, out, 1);
    // Past the 2 ms it fades in over, the samples from the first on (the resampler is one behind).
    for (size_t k : {97u, 200u, 479u})
      EXPECT_NEAR(out[k] * 32767.0f, static_cast<float>(c.first + k - 1), 0.05f) << c.fed << " at " << k;
    EXPECT_EQ(f.shared.state.players["k"].samples.size(), c.fed - c.first - 480) << c.fed;
    EXPECT_EQ(f.shared.state.cut, c.first) << c.fed;
  }
}

// A queue well over the high mark (the speakers stalled while the track went on) gives up 10 ms
// of a pause at a time; through speech only the slow catch-up takes samples.
TEST(PlayoutPath, ALongQueueLosesItsExcessInAPause) {
  struct Case {
    size_t pause;          // quiet samples in the queue, after 480 of speech
    // Without a pause, ten pulls of 480 at one skip per hundred give about 48. With one, five
    // blocks of 480 go as well, which makes 2400 plus the slow skips.
    uint64_t least, most;  // samples it skips
  } cases[] = {{0, 40, 80}, {4800, 2400, 2400 + 80}};
  for (const auto& c : cases) {
    Fixture f;
    f.player("k");
    PlayoutResampler r;
    std::vector<float> out(480);
    feed_frame(f.shared, "k", 1, constant(960, 3000));
    render_f32(r, f.shared, out, 1);  // playing
    feed_frame(f.shared, "k", 1, constant(c.pause, 0));
    // The queue now holds 480 + 7200 = 7680. Even with the next 480 it stays under the limit of
    // 9600, so nothing is cut and only skipping shortens it.
    feed_frame(f.shared, "k", 1, constant(7200 - c.pause, 3000));
    const auto before = f.shared.state.caught_up;
    for (int i = 0; i < 10; ++i) {
      // Each round feeds as much as the render takes, so the final size is 7680 less what was
      // skipped.
      feed_frame(f.shared, "k", 1, constant(480, 3000));
      render_f32(r, f.shared, out, 1);
    }
    const auto skipped = f.shared.state.caught_up - before;
    EXPECT_GE(skipped, c.least) << c.pause;
    EXPECT_LE(skipped, c.most) << c.pause;
    EXPECT_EQ(f.shared.state.players["k"].samples.size(), 7680u - skipped) << c.pause;
  }
}

TEST(PlayoutPath, BeyondTheQueueLimitTheOldestAreCut) {
  Fixture f;
  f.player("k");
  std::vector<int16_t> ramp(10000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i % 30000);
  // The limit of 9600 is 200 ms at 48 kHz. The first 400 samples go, so the front is the sample of
  // value 400, stored as a float over 32767. came_in counts what arrived before the cut,
  // most_queued what remained after it.
  feed_frame(f.shared, "k", 1, ramp);
  auto& q = f.shared.state.players["k"].samples;
  EXPECT_EQ(q.size(), 9600u);
  EXPECT_EQ(f.shared.state.cut, 400u);
  EXPECT_FLOAT_EQ(q.front(), 400.0f / 32767.0f);
  EXPECT_EQ(f.shared.state.came_in, 10000u);
  EXPECT_EQ(f.shared.state.most_queued, 9600u);
}

TEST(PlayoutPath, AReplacedOrForgottenPlayerEndsItsFeeder) {
  Fixture f;
  auto old_token = f.player("room/a/1");
  auto new_token = f.player("room/a/1");
  EXPECT_NE(old_token, new_token);
  // Adding a player under a key in use gives it a new token, and a feeder with the old one is told
  // false so that it can stop. The size of 480 below shows that the refused frame was not queued.
  EXPECT_FALSE(feed_frame(f.shared, "room/a/1", old_token, constant(480, 1)));
  EXPECT_TRUE(feed_frame(f.shared, "room/a/1", new_token, constant(480, 1)));
  EXPECT_EQ(f.shared.state.players["room/a/1"].samples.size(), 480u);
  f.player("room/b/2");
  f.player("other/a/3");
  // Forgetting goes by key prefix: both players under "room/" go and "other/a/3" stays. A token
  // that was valid until now is then refused too, as its player is gone.
  forget_players(f.shared, "room/");
  EXPECT_EQ(f.shared.state.players.size(), 1u);
  EXPECT_FALSE(feed_frame(f.shared, "room/a/1", new_token, constant(480, 1)));
}

TEST(PlayoutPath, TheFeederFillsItsPlayerAndEndsOnceItIsReplaced) {
  zorv_rt::Runtime rt;
  auto shared = std::make_shared<SharedAudio>();
  shared->state.set_rate(48000);
  auto token = add_player(*shared, "room/a/1", "a", false);
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  auto task = rt.spawn(feed_player("room/a/1", token, std::move(rx), shared));
  tx.send(constant(480, 100));
  tx.send(constant(480, 100));
  // The feeder runs on the runtime, so both chunks must have arrived before the player is
  // replaced; otherwise the old token could be refused earlier. The state is read under the lock
  // for the same reason.
  ASSERT_TRUE(zorv_test::eventually([&] {
    std::lock_guard lock(shared->mu);
    return shared->state.came_in == 960;
  }));
  auto newer = add_player(*shared, "room/a/1", "a", false);
  tx.send(constant(480, 100));  // the old feeder sees the newer token and ends
  // tx is still open here, so the task can only have ended because of the token, not because its
  // channel closed.
  EXPECT_TRUE(task.join_blocking().has_value());
  std::lock_guard lock(shared->mu);
  EXPECT_EQ(shared->state.players["room/a/1"].token, newer);
  EXPECT_TRUE(shared->state.players["room/a/1"].samples.empty());
}

TEST(PlayoutPath, HalfRatioSpreadsEachMixedSampleOverTwoFrames) {
  Fixture f;
  f.player("k");
  std::vector<int16_t> ramp(2000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 10);
  feed_frame(f.shared, "k", 1, ramp);
  PlayoutResampler r;
  // 960 output frames at half a mixed sample each use up 480 mixed samples. Frame 200 is mixed
  // sample 100, past the fade-in, where neighbours differ by exactly one ramp step of 10; the
  // values stay below the limiter's knee, which would bend the ramp.
  r.ratio = 0.5;
  std::vector<float> out(960 * 2);
  render_f32(r, f.shared, out, 2);
  EXPECT_EQ(f.shared.state.wanted_now, 480u);
  EXPECT_EQ(f.shared.state.played, 480u);
  for (size_t i = 0; i < out.size(); i += 2) EXPECT_EQ(out[i], out[i + 1]);  // every channel the same
  // Between two mixed samples lies their midpoint.
  float a = out[2 * 200], mid = out[2 * 201], b = out[2 * 202];
  EXPECT_NEAR(mid, (a + b) / 2, 1e-6);
  EXPECT_NEAR(b - a, 10.0f / 32767.0f, 1e-6);
}

TEST(PlayoutPath, IntegerSpeakersGetScaledSamples) {
  Fixture f;
  f.player("k");
  feed_frame(f.shared, "k", 1, constant(960, 12345));
  PlayoutResampler r;
  std::vector<int16_t> out(480);
  render_i16(r, f.shared, out, 1);
  EXPECT_NEAR(out[200], 12345, 1);
}

TEST(PlayoutPath, EchoChunksAreOfferedWithoutWaiting) {
  Fixture f;
  // Nobody reads while the 40 chunks are offered, so the ring fills at 32 and the other 8 are
  // counted as missed. Rendering must not wait for room.
  auto [tx, rx] = zorv_rt::mpsc::channel<AudioChunk>(kEchoRingChunks);
  f.shared.state.echo_sender = tx;
  PlayoutResampler r;
  for (int i = 0; i < 40; ++i) render_discard(r, f.shared, 480);
  EXPECT_EQ(f.shared.state.cleaner_missed, 8u);  // 32 fit
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 480u);
  { auto gone = std::move(rx); }
  // Offering to a closed ring removes the sender. Neither this render nor the next one counts as a
  // miss, so the counter stays at 8.
  render_discard(r, f.shared, 480);
  EXPECT_FALSE(f.shared.state.echo_sender.has_value());
  render_discard(r, f.shared, 480);
  EXPECT_EQ(f.shared.state.cleaner_missed, 8u);
}

}  // namespace
}  // namespace zorv_call
