// A peer's voice in the speakers: the session plays p's 440 Hz tone into a PulseAudio null sink
// of the test's own, at the volume set for p, until p takes its microphone down; and it goes on
// reaching p's player while every worker of the call's runtime is held up.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "call_fixture.h"
#include "tone.h"
#include "wait_until.h"
#include "zorv_test/machine_stalls.h"
#include "zorv_platform/audio/pulse_host.h"
#include "zorv_platform/audio/testing/pulse_daemon.h"

namespace zorv_call::session::test {
namespace {

using livekit::room::track::LocalTrack;
using livekit::room::track::TrackSource;
using zorv_platform::audio::testing::PulseDaemon;
using namespace zorv_call::testing;

class RemoteSound : public CallFixture {
 protected:
  // What the speakers played for `d`, mono at 48 kHz, and how many samples the mixer left out
  // meanwhile to catch up (counted from parec's first data to the end of the recording).
  struct Heard {
    std::vector<int16_t> samples;
    uint64_t left_out = 0;
    bool spoiled = false;  // a stall of the whole machine fell in it, or just before
  };
  // A recording that no stall of the machine spoiled (it judges the machine, not the session):
  // up to three are made; the last is marked spoiled when each was.
  Heard record(std::chrono::milliseconds d) {
    Heard heard;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto from = std::chrono::steady_clock::now();
      heard = record_once(d);
      heard.spoiled = machine_.spoiled(from, std::chrono::steady_clock::now());
      if (!heard.spoiled) break;
    }
    return heard;
  }
  Heard record_once(std::chrono::milliseconds d) {
    const auto file = daemon_.dir() / ("monitor" + std::to_string(recordings_++) + ".raw");
    pid_t rec = PulseDaemon::spawn("parec --latency-msec=10 -d zorv_a.monitor --raw --rate=48000 --channels=1 "
                                   "--format=s16le " + file.string());
    EXPECT_GT(rec, 0);
    std::error_code ec;
    auto size = [&] { return std::filesystem::file_size(file, ec); };
    EXPECT_TRUE(wait_until([&] { return size() > 0 && !ec; }));
    const uint64_t before = mixer_count(&SharedAudioState::caught_up);
    // As many samples as `d` holds: a recorder that a busy machine runs late writes them later,
    // not fewer of them.
    const uintmax_t wanted = size() + 2 * 48 * static_cast<uintmax_t>(d.count());
    EXPECT_TRUE(wait_until([&] { return size() >= wanted && !ec; }, d + 20s)) << size() << " of " << wanted;
    const uint64_t after = mixer_count(&SharedAudioState::caught_up);
    PulseDaemon::end_child(rec);
    std::ifstream f(file, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), {});
    Heard heard{std::vector<int16_t>(got.size() / 2), after - before};
    std::memcpy(heard.samples.data(), got.data(), heard.samples.size() * 2);
    return heard;
  }

  // The level the tone near `freq` plays at in the recording's middle second, and the level of a
  // tone near `freq` that most of it holds (for one that should not be there).
  static double level(const std::vector<int16_t>& samples, double freq) {
    auto part = loud_part(samples, 9600, 48000);
    return part.empty() ? 0 : played_amplitude_near(part, freq, 48000, 4800);
  }
  static double steady_level(const std::vector<int16_t>& samples, double freq) {
    auto part = loud_part(samples, 9600, 48000);
    return part.empty() ? 0 : steady_amplitude_near(part, freq, 48000, 4800);
  }

  // One of the mixer's counts so far: samples it left out to bring a queue that grew too long back
  // down (caught_up), samples it took from the players (played_from_players).
  uint64_t mixer_count(uint64_t SharedAudioState::*count) {
    auto& shared = session_->audio()->shared();
    std::lock_guard lock(shared->mu);
    return shared->state.*count;
  }

  PulseDaemon daemon_;
  zorv_test::MachineStalls machine_;
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
  int recordings_ = 0;
};

TEST_F(RemoteSound, APeersToneIsHeardAtItsVolumeUntilItIsUnpublished) {
  auto host = zorv_platform::audio::connect_pulse({.limit = 1000ms});
  ASSERT_TRUE(host) << host.error().text();
  AudioEngineOptions audio;
  audio.host = *host;
  audio.use_devices = true;
  audio.stats = false;
  audio.idle_watch = 100ms;
  start_session(std::move(audio));
  connect();
  auto& p = join_peer("p");
  Media media(factory_, 160, 120);  // a 440 Hz tone at half scale
  auto mic = publish(*p.room, LocalTrack(media.mic), TrackSource::Microphone);
  ASSERT_TRUE(next_event<event::Track>([](auto& e) { return e.subscribed; }));
  // The tone plays: half a second of it has gone to the speakers.
  ASSERT_TRUE(wait_until([&] { return mixer_count(&SharedAudioState::played_from_players) >= 24000; }, 20s));

  auto full = record(1800ms);
  if (full.spoiled) GTEST_SKIP() << "every recording fell in a stall of the machine: " << machine_.describe(origin_);
  ASSERT_FALSE(loud_part(full.samples, 9600, 48000).empty()) << full.samples.size();
  // The pitch over all the sound, with what the mixer dropped to catch up counted back in.
  std::span<const int16_t> sound(full.samples);
  while (!sound.empty() && std::abs(sound.front()) < 1000) sound = sound.subspan(1);
  EXPECT_NEAR(played_frequency(sound, 48000, full.left_out), 440.0, 3.0) << full.left_out;
  const double loud = level(full.samples, 440);
  EXPECT_NEAR(loud, 0.5, 0.1);
  EXPECT_LT(steady_level(full.samples, 1000), 0.02);

  session_->set_volume("p", 0.5f, false);
  // What the speakers still held at full volume has played out.
  const uint64_t played = mixer_count(&SharedAudioState::played_from_players);
  ASSERT_TRUE(wait_until([&] { return mixer_count(&SharedAudioState::played_from_players) >= played + 14400; }, 20s));
  const auto halved = record(1800ms);
  if (halved.spoiled) GTEST_SKIP() << "every recording fell in a stall of the machine: " << machine_.describe(origin_);
  const double half = level(halved.samples, 440);
  EXPECT_NEAR(half / loud, 0.5, 0.08) << half << " " << loud;

  // The player goes exactly when the track does: gone by the time the event tells of it.
  ASSERT_EQ(players("a/p/"), 1u);
  ASSERT_TRUE(rt_.block_on(p.room->local_participant().unpublish_track(mic.sid())));
  ASSERT_TRUE(next_event<event::Track>([](auto& e) { return !e.subscribed; }));
  EXPECT_EQ(players("a/p/"), 0u);
}

// The library's pull hands each chunk of a remote voice to its player itself: a hop through a
// task of the call's runtime waited, on a busy machine, behind every other task there, and the
// listener lost every voice at once.
TEST_F(RemoteSound, APeersVoiceReachesItsPlayerWhileTheCallsRuntimeIsHeldUp) {
  start_session();
  connect();
  auto& p = join_peer("p");
  Media media(factory_, 160, 120);
  auto mic = publish(*p.room, LocalTrack(media.mic), TrackSource::Microphone);
  ASSERT_TRUE(next_event<event::Track>([](auto& e) { return e.subscribed; }));
  ASSERT_TRUE(wait_until([&] { return mixer_count(&SharedAudioState::came_in) >= 24000; }, 20s));

  uint64_t during = 0;
  {
    HeldWorkers held(rt_, livekit::server_test::runtime_options().worker_threads);
    const uint64_t before = mixer_count(&SharedAudioState::came_in);
    std::this_thread::sleep_for(400ms);
    during = mixer_count(&SharedAudioState::came_in) - before;
  }
  // 400 ms of the voice is 19200 samples; a busy machine may run the pulls late, not all of them.
  EXPECT_GE(during, 9600u);
}

}  // namespace
}  // namespace zorv_call::session::test
