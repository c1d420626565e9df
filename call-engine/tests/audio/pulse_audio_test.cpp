// The audio engine against a PulseAudio server of the test's own: a tone recorded as the
// microphone, remote players mixed into the speakers, new defaults and devices that go away.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "audio/audio_engine.h"
#include "audio/playout_path.h"
#include "tone.h"
#include "zorv_test/eventually.h"
#include "zorv_test/machine_stalls.h"
#include "zorv_test/thread_policies.h"
#include "zorv_platform/audio/pulse_host.h"
#include "zorv_platform/audio/sound_priority.h"
#include "zorv_platform/audio/testing/pulse_daemon.h"

namespace zorv_call {
namespace {

using namespace std::chrono_literals;
using zorv_platform::audio::testing::PulseDaemon;
using namespace testing;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct PulseAudioTest : ::testing::Test {
  PulseDaemon daemon;
  std::shared_ptr<AudioEngine> engine;

  void SetUp() override {
    auto host = zorv_platform::audio::connect_pulse({.limit = 1000ms});
    ASSERT_TRUE(host) << host.error().text();
    AudioEngineOptions o;
    o.host = *host;
    o.use_devices = true;
    o.idle_watch = 100ms;
    o.stats = false;
    auto e = AudioEngine::start(std::move(o));
    ASSERT_TRUE(e);
    engine = *e;
  }
  void write_raw(const std::string& path, const std::vector<int16_t>& samples) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  }
};

TEST_F(PulseAudioTest, DevicesAreTheServersSinksAndSources) {
  EXPECT_EQ(engine->playout_rate(), 48000u);  // the default sink's own rate
  auto lists = engine->devices();
  EXPECT_EQ(lists.outputs, (std::vector<std::string>{"Zorv Sink A", "Zorv Sink B"}));
  EXPECT_EQ(lists.inputs, (std::vector<std::string>{"Monitor of Zorv Sink A", "Monitor of Zorv Sink B"}));
}

TEST_F(PulseAudioTest, AToneInTheMonitorIsCapturedFoldedResampledAndCut) {
  auto mic = engine->open_microphone({.device = "Monitor of Zorv Sink A"}, 16000);
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->rate, 16000u);
  // A stereo 440 Hz tone at half scale, played into the sink by another program.
  std::string file = (daemon.dir() / "tone.raw").string();
  write_raw(file, tone(440, 0.5, 48000, 48000 * 2, 0, 2));
  ASSERT_EQ(PulseDaemon::run("paplay -d zorv_a --raw --rate=48000 --channels=2 --format=s16le " + file), 0);
  std::vector<int16_t> got;
  ASSERT_TRUE(zorv_test::eventually([&] {
    while (auto c = mic->frames.try_recv()) {
      EXPECT_EQ(c->size(), 160u);
      got.insert(got.end(), c->begin(), c->end());
    }
    return !loud_part(got, 1600, 8000).empty();
  }));
  auto part = loud_part(got, 1600, 8000);
  EXPECT_NEAR(zero_crossing_frequency(part, 16000), 440.0, 3.0);
  EXPECT_NEAR(amplitude_at(part, 440, 16000), 0.5, 0.03);
  EXPECT_LT(amplitude_at(part, 1000, 16000), 0.01);
}

using zorv_test::policies_of_threads;

TEST_F(PulseAudioTest, TheThreadsThatMoveSoundRunAheadOfOrdinaryWork) {
  zorv_platform::audio::SoundPriority allowed;
  std::thread([&] { allowed = zorv_platform::audio::raise_to_sound_priority(); }).join();
  if (allowed != zorv_platform::audio::SoundPriority::real_time) GTEST_SKIP() << "this user may not run threads in real time";
  // Before: the engine's connection to the server lists devices on an ordinary thread.
  const int real_time = SCHED_RR | SCHED_RESET_ON_FORK;
  EXPECT_EQ(std::ranges::count(policies_of_threads("zorv-pulse"), real_time), 0);
  engine->start_speakers();
  auto mic = engine->open_microphone({.device = "Monitor of Zorv Sink A"}, 48000);
  ASSERT_TRUE(mic) << mic.error();
  // The speakers' and the microphone's threads, asked at their next turn.
  EXPECT_TRUE(zorv_test::eventually([&] { return std::ranges::count(policies_of_threads("zorv-pulse"), real_time) == 2; }))
      << policies_of_threads("zorv-pulse").size();
  // The rest of the engine stays ordinary.
  for (int policy : policies_of_threads("zorv-audio")) EXPECT_EQ(policy, SCHED_OTHER);
}

TEST_F(PulseAudioTest, TwoPlayersAreMixedAtTheirVolumesIntoTheSpeakers) {
  engine->start_speakers();
  EXPECT_EQ(engine->playout_rate(), 48000u);
  {
    std::lock_guard lock(engine->shared()->mu);
    engine->shared()->state.microphone_volumes["bob"] = 0.5f;
  }
  // A stretch in which the whole machine stalled (this test's feeding or the server's thread
  // held up, the host keeping the processors) says nothing of the mix: it is played again, with
  // players of its own, up to three times.
  zorv_test::MachineStalls machine;
  const auto origin = std::chrono::steady_clock::now();
  std::vector<int16_t> samples;
  bool judged = false;
  for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
    const std::string n = std::to_string(attempt);
    auto alice = engine->add_player("room/alice/TR_a" + n, "alice", false);
    auto bob = engine->add_player("room/bob/TR_b" + n, "bob", false);
    std::string file = (daemon.dir() / ("monitor" + n + ".raw")).string();
    const auto from = std::chrono::steady_clock::now();
    pid_t rec = PulseDaemon::spawn("parec --latency-msec=10 -d zorv_a.monitor --raw --rate=48000 --channels=1 --format=s16le " + file);
    ASSERT_GT(rec, 0);
    // Both tracks deliver 10 ms frames in real time for 1.5 s, after a head start of 30 ms.
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < 150; ++i) {
      feed_frame(*engine->shared(), "room/alice/TR_a" + n, alice, tone(440, 0.4, 48000, 480, i * 480));
      feed_frame(*engine->shared(), "room/bob/TR_b" + n, bob, tone(1000, 0.4, 48000, 480, i * 480));
      if (i < 3) continue;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(200ms);
    PulseDaemon::end_child(rec);
    judged = !machine.spoiled(from, std::chrono::steady_clock::now());
    std::ifstream f(file, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), {});
    samples.assign(got.size() / 2, 0);
    std::memcpy(samples.data(), got.data(), samples.size() * 2);
  }
  if (!judged) GTEST_SKIP() << "every stretch fell in a stall of the machine: " << machine.describe(origin);
  auto part = loud_part(samples, 4800, 48000);
  ASSERT_FALSE(part.empty()) << samples.size();
  // Medians over 100 ms windows: a queue that catches up or waits moves the phase a little.
  // The peak is looked for near each tone: a queue over its high mark plays 1% faster.
  EXPECT_NEAR(steady_amplitude_near(part, 440, 48000, 4800), 0.4, 0.03);
  EXPECT_NEAR(steady_amplitude_near(part, 1000, 48000, 4800), 0.2, 0.03);
}

TEST_F(PulseAudioTest, LoudPlayersAreLimitedBelowFullScale) {
  engine->start_speakers();
  auto a = engine->add_player("room/a/1", "a", false);
  auto b = engine->add_player("room/b/2", "b", false);
  for (size_t i = 0; i < 30; ++i) {
    feed_frame(*engine->shared(), "room/a/1", a, tone(440, 0.6, 48000, 480, i * 480));
    feed_frame(*engine->shared(), "room/b/2", b, tone(440, 0.6, 48000, 480, i * 480));
  }
  auto samples = PulseDaemon::output("timeout 1 parec --latency-msec=10 -d zorv_a.monitor --raw --rate=48000 --channels=1 --format=s16le");
  int peak = 0;
  for (size_t i = 0; i + 1 < samples.size(); i += 2)
    peak = std::max(peak, std::abs(static_cast<int16_t>(static_cast<uint8_t>(samples[i]) | (samples[i + 1] << 8))));
  // 1.2 before the limiter, 0.8 + 0.2 × tanh(2) ≈ 0.993 after it.
  EXPECT_NEAR(peak / 32767.0, 0.8 + 0.2 * std::tanh(2.0), 0.004);
}

TEST_F(PulseAudioTest, ANewDefaultSinkAndSourceAreFollowed) {
  engine->start_speakers();
  auto mic = engine->open_microphone({}, 48000);
  ASSERT_TRUE(mic) << mic.error();
  ASSERT_TRUE(zorv_test::eventually([&] { return trim(PulseDaemon::sink_of_our_stream()) == "zorv_a"; }));
  ASSERT_TRUE(zorv_test::eventually([&] { return trim(PulseDaemon::source_of_our_stream()) == "zorv_a.monitor"; }));
  PulseDaemon::run("pactl set-default-sink zorv_b && pactl set-default-source zorv_b.monitor");
  EXPECT_TRUE(zorv_test::eventually([&] { return trim(PulseDaemon::sink_of_our_stream()) == "zorv_b"; }));
  EXPECT_TRUE(zorv_test::eventually([&] { return trim(PulseDaemon::source_of_our_stream()) == "zorv_b.monitor"; }));
  EXPECT_EQ(engine->playout_rate(), 48000u);  // the new device resamples the players' rate
}

TEST_F(PulseAudioTest, ADeviceThatGoesAwayMidCallIsReplacedAndTakenBackWhenItReturns) {
  EXPECT_EQ(engine->set_speakers("Zorv Sink B"), std::nullopt);
  engine->start_speakers();
  EXPECT_EQ(engine->playout_rate(), 44100u);
  auto mic = engine->open_microphone({.device = "Monitor of Zorv Sink B"}, std::nullopt);
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->rate, 44100u);
  ASSERT_TRUE(zorv_test::eventually([&] { return trim(PulseDaemon::sink_of_our_stream()) == "zorv_b"; }));
  auto module = trim(PulseDaemon::output("pactl list short modules | awk '/sink_name=zorv_b/{print $1}'"));
  ASSERT_FALSE(module.empty());
  PulseDaemon::run("pactl unload-module " + module);
  EXPECT_TRUE(zorv_test::eventually([&] { return trim(PulseDaemon::sink_of_our_stream()) == "zorv_a"; }));
  EXPECT_TRUE(zorv_test::eventually([&] { return trim(PulseDaemon::source_of_our_stream()) == "zorv_a.monitor"; }));
  // The microphone goes on at its first rate.
  AudioChunk c;
  ASSERT_TRUE(zorv_test::eventually([&] {
    while (auto v = mic->frames.try_recv()) c = *v;
    return !c.empty();
  }));
  EXPECT_EQ(c.size(), 441u);
  PulseDaemon::run(
      "pactl load-module module-null-sink sink_name=zorv_b rate=44100 channels=2 "
      "\"sink_properties=\\\"device.description='Zorv Sink B'\\\"\" >/dev/null");
  EXPECT_TRUE(zorv_test::eventually([&] { return trim(PulseDaemon::sink_of_our_stream()) == "zorv_b"; }));
  EXPECT_TRUE(zorv_test::eventually([&] { return trim(PulseDaemon::source_of_our_stream()) == "zorv_b.monitor"; }));
}

TEST_F(PulseAudioTest, AStuckServerCannotHangTheAudioThread) {
  engine->start_speakers();
  ASSERT_TRUE(daemon.stop());
  auto answer = std::async(std::launch::async, [&] { return engine->set_speakers("Zorv Sink B"); });
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "the speakers could not be opened");
  auto lists = std::async(std::launch::async, [&] { return engine->devices(); });
  EXPECT_EQ(lists.wait_for(5s), std::future_status::ready);
  daemon.resume();
}

// The server's device events keep coming while a host goes: those still being dispatched must
// find it closing, not with its loop half torn down.
TEST(PulseHost, GoingAwayWhileDevicesChangeIsSafe) {
  PulseDaemon daemon;
  std::vector<pid_t> churn;
  for (const char* sink : {"zorv_a", "zorv_b", "zorv_a", "zorv_b"})
    churn.push_back(PulseDaemon::spawn(std::string("sh -c 'while :; do pactl set-sink-volume ") + sink +
                                       " 50%; pactl set-sink-volume " + sink + " 60%; done' >/dev/null 2>&1"));
  for (int i = 0; i < 150; ++i) {
    auto host = zorv_platform::audio::connect_pulse({.limit = 2000ms});
    ASSERT_TRUE(host) << host.error().text();
    EXPECT_EQ((*host)->devices(zorv_platform::audio::Direction::output)->size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
  }
  for (pid_t p : churn) PulseDaemon::end_child(p);
}

}  // namespace
}  // namespace zorv_call
