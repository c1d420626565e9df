// A peer's voice in the speakers: the session plays p's 440 Hz tone into a PulseAudio null sink
// of the test's own, at the volume set for p, until p takes its microphone down.
#include <cstring>
#include <fstream>

#include "call_fixture.h"
#include "tone.h"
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
  // What the speakers played for `d`, mono at 48 kHz.
  std::vector<int16_t> record(std::chrono::milliseconds d) {
    const std::string file = (daemon_.dir() / ("monitor" + std::to_string(recordings_++) + ".raw")).string();
    pid_t rec = PulseDaemon::spawn("parec --latency-msec=10 -d zorv_a.monitor --raw --rate=48000 --channels=1 "
                                   "--format=s16le " + file);
    EXPECT_GT(rec, 0);
    std::this_thread::sleep_for(d);
    PulseDaemon::end_child(rec);
    std::ifstream f(file, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), {});
    std::vector<int16_t> samples(got.size() / 2);
    std::memcpy(samples.data(), got.data(), samples.size() * 2);
    return samples;
  }

  // The median level near `freq` over 100 ms windows of the recording's middle second.
  static double level(const std::vector<int16_t>& samples, double freq) {
    auto part = loud_part(samples, 9600, 48000);
    if (part.empty()) return 0;
    std::vector<double> levels;
    for (size_t at = 0; at + 4800 <= part.size(); at += 4800)
      levels.push_back(amplitude_near(part.subspan(at, 4800), freq, 48000));
    std::sort(levels.begin(), levels.end());
    return levels[levels.size() / 2];
  }

  PulseDaemon daemon_;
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
  std::this_thread::sleep_for(500ms);

  auto full = record(1800ms);
  auto part = loud_part(full, 9600, 48000);
  ASSERT_FALSE(part.empty()) << full.size();
  EXPECT_NEAR(zero_crossing_frequency(part, 48000), 440.0, 3.0);
  const double loud = level(full, 440);
  EXPECT_NEAR(loud, 0.5, 0.1);
  EXPECT_LT(level(full, 1000), 0.02);

  session_->set_volume("p", 0.5f, false);
  std::this_thread::sleep_for(300ms);
  const double half = level(record(1800ms), 440);
  EXPECT_NEAR(half / loud, 0.5, 0.08) << half << " " << loud;

  // The player goes exactly when the track does: gone by the time the event tells of it.
  ASSERT_EQ(players("a/p/"), 1u);
  ASSERT_TRUE(rt_.block_on(p.room->local_participant().unpublish_track(mic.sid())));
  ASSERT_TRUE(next_event<event::Track>([](auto& e) { return !e.subscribed; }));
  EXPECT_EQ(players("a/p/"), 0u);
}

}  // namespace
}  // namespace zorv_call::session::test
